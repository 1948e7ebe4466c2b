// Regex: a PCRE2 pattern compiled once (UTF + UCP, JIT where available) and safe to use from
// many threads at once. `\s`/`\S` are rewritten to the service's whitespace set and `\Z` means
// the very end of the text, so patterns read as the system writes them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sg {

class Regex {
 public:
  enum Flags : uint32_t { I = 1, M = 2, S = 4, X = 8 };  // caseless, multi-line, dot-all, verbose

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t flags = 0);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;

  // One match: byte offsets into the subject; a group that did not take part is unset.
  struct Match {
    std::string_view subject;
    std::vector<std::pair<size_t, size_t>> spans;  // [0] is the whole match
    static constexpr size_t kUnset = static_cast<size_t>(-1);
    bool has(size_t g) const { return g < spans.size() && spans[g].first != kUnset; }
    std::string_view group(size_t g = 0) const;   // empty when unset
    std::string str(size_t g = 0) const { return std::string(group(g)); }
    size_t start(size_t g = 0) const { return spans[g].first; }
    size_t end(size_t g = 0) const { return spans[g].second; }
  };

  // Every matching call throws std::runtime_error when the engine gives up (match limit, JIT
  // stack): a guard must never read that as "no match".
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;  // anywhere
  std::optional<Match> match(std::string_view s) const;                   // at the start
  std::optional<Match> fullmatch(std::string_view s) const;               // whole text
  bool test(std::string_view s) const { return search(s).has_value(); }

  // Every non-overlapping match, left to right (empty matches as in Perl).
  std::vector<Match> find_all(std::string_view s) const;
  // Like re.findall: the whole match, or group 1 when the pattern has groups.
  std::vector<std::string> findall(std::string_view s) const;
  // Replaces matches (count 0 = all); in `repl`, \1..\9 and \g<n> stand for groups.
  std::string sub(std::string_view s, std::string_view repl, size_t count = 0) const;
  std::string sub_fn(std::string_view s, const std::function<std::string(const Match&)>& fn,
                     size_t count = 0) const;
  // Like re.split: pieces between matches, with captured groups in between.
  std::vector<std::string> split(std::string_view s) const;

  size_t group_count() const { return groups_; }

 private:
  std::optional<Match> run(std::string_view s, size_t pos, uint32_t opts) const;
  void* code_ = nullptr;  // pcre2_code_8*
  size_t groups_ = 0;
};

}  // namespace sg
