/*
 * Suggests scrolls related to the retrieved chunks. connections first gathers the chunks' distinct
 * string doc_ids in order. Inside one ScrollLookup::run it then takes the title words, adds series
 * neighbours of the top document, and fills the remaining slots with title matches. The skip set
 * grows as it goes, so no suggestion repeats a chunk's document or an earlier pick.
 */
#include "enrich/scroll_connector.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "enrich/chunk_fields.h"
#include "index/scroll_lookup.h"
#include "util/text.h"
#include "util/words.h"

namespace sg::enrich {

namespace {

constexpr size_t kMinWordLetters = 4;
constexpr const char* kSameSeries = "same series ";
constexpr const char* kShares = "shares: ";

size_t letters(std::string_view word) {
  size_t n = 0;
  // Only the bytes a to z count, so "vow2" has three letters.
  for (char c : word) n += (c >= 'a' && c <= 'z');
  return n;
}

Json suggestion(const index::ScrollRef& ref, std::string reason) {
  Json e = Json::object();
  e["doc_id"] = ref.id;
  e["title"] = ref.title;
  e["reason"] = std::move(reason);
  return e;
}

}  // namespace

ScrollConnector::ScrollConnector() : index_(index::scroll_index()) {}

Json ScrollConnector::find_connections(const Json& chunks) const noexcept {
  try {
    return connections(chunks);
  } catch (...) {
    return Json::array();
  }
}

Json ScrollConnector::connections(const Json& chunks) const {
  Json out = Json::array();
  std::vector<std::string> retrieved;  // distinct, in chunk order; the first is the top one
  index::ScrollLookup::IdSet skip;
  if (chunks.is_array()) {
    for (const auto& c : chunks) {
      Json id = chunk_doc_id(c, nullptr);
      // The insert succeeds only for a new id, which drops duplicate ids; non-string ids are
      // dropped before it.
      if (id.is_string() && skip.insert(id.get<std::string>()).second)
        retrieved.push_back(id.get<std::string>());
    }
  }
  if (retrieved.empty()) return out;

  index::ScrollLookup::run(index_, [&](index::ScrollLookup& lookup) {
    std::vector<std::string> words;
    std::optional<index::ScrollRef> top;
    for (const auto& id : retrieved) {
      auto ref = lookup.find(id);
      if (!ref) continue;
      // The top is set only when the first retrieved id is in the index; if it is missing, no
      // series suggestions are made at all.
      if (!top && id == retrieved.front()) top = ref;
      for (auto& w : word_tokens(ref->title)) {
        // The order matters: bit k of a match's words refers to words[k].
        if (letters(w) >= kMinWordLetters && std::find(words.begin(), words.end(), w) == words.end())
          words.push_back(std::move(w));
      }
    }

    if (top && !top->series.empty()) {
      for (const auto& ref :
           lookup.series_neighbours(top->series, top->id, kSeriesSuggestions, skip)) {
        // Adding each series pick to skip keeps title_matches from returning it again.
        skip.insert(ref.id);
        out.push_back(suggestion(ref, kSameSeries + top->series));
      }
    }
    // The remaining room is shared; two series picks leave three slots for title matches.
    for (const auto& m : lookup.title_matches(words, kMaxSuggestions - out.size(), skip)) {
      std::vector<std::string> shared;
      // Words past kMaxWords have no bit, so they never appear in a reason.
      for (size_t k = 0; k < words.size() && k < index::ScrollLookup::kMaxWords; ++k)
        if (m.words & (uint64_t{1} << k)) shared.push_back(words[k]);
      out.push_back(suggestion(m.ref, kShares + text::join(shared, ", ")));
    }
  });
  return out;
}

}  // namespace sg::enrich
