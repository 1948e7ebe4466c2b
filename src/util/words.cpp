/*
 * Splits text into lower-cased word tokens and drops a fixed list of stop words. word_tokens
 * lower-cases the whole text with text::lower, then scans it byte by byte. A token starts at an
 * ASCII lower-case letter or digit and runs on over letters, digits, hyphens and apostrophes. Each
 * token that is not a stop word is copied out, so order and repeats are kept. is_stop_word
 * binary-searches the sorted table, and a static_assert checks that order at compile time.
 */
#include "util/words.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace sg {

namespace {

// Sorted so that lookup is a binary search; 68 words.
constexpr std::array<std::string_view, 68> kStopWords = {
    "a",      "about",   "after", "always", "an",    "and",   "are",   "as",    "at",
    "be",     "been",    "before", "being", "between", "but", "by",    "did",   "do",
    "does",   "doing",   "else",  "ever",   "for",   "from",  "her",   "his",   "how",
    "i",      "if",      "in",    "into",   "is",    "it",    "its",   "me",    "my",
    "never",  "of",      "often", "on",     "or",    "our",   "over",  "that",  "the",
    "their",  "them",    "then",  "these",  "they",  "this",  "those", "to",    "us",
    "was",    "we",      "were",  "what",   "when",  "where", "which", "who",   "whom",
    "why",    "with",    "within", "you",   "your",
};

// Strict < between neighbours rejects both an out-of-order entry and a duplicate; either would
// make binary_search miss words.
constexpr bool sorted_unique() {
  for (size_t i = 1; i < kStopWords.size(); ++i) {
    if (!(kStopWords[i - 1] < kStopWords[i])) return false;
  }
  return true;
}
static_assert(sorted_unique(), "stop words must stay sorted for binary search");

// These test single bytes, and every byte of a multi-byte UTF-8 sequence fails both tests, so a
// non-ASCII letter splits a word: "café" yields "caf".
bool token_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool token_rest(char c) { return token_start(c) || c == '-' || c == '\''; }

}  // namespace

// The table is all lower case, so "The" is not found; callers must lower-case first, as
// word_tokens does.
bool is_stop_word(std::string_view lower_word) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), lower_word);
}

std::vector<std::string> word_tokens(std::string_view text) {
  // Lower-cased first: a few non-ASCII letters map to ASCII ones (the Kelvin sign to k).
  const std::string lowered = text::lower(text);
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = lowered.size();
  while (i < n) {
    // A leading hyphen or apostrophe is skipped rather than kept ("'tis" gives "tis"), but a
    // trailing one stays ("end-" gives "end-").
    if (!token_start(lowered[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && token_rest(lowered[j])) ++j;
    std::string_view tok(lowered.data() + i, j - i);
    if (!is_stop_word(tok)) out.emplace_back(tok);
    i = j;
  }
  return out;
}

}  // namespace sg
