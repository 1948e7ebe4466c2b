#include "enrich/symbol_resonance.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/settings.h"
#include "enrich/chunk_fields.h"
#include "enrich/lazy_instance.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace sg::enrich {

namespace {

constexpr const char* kUnknownDoc = "unknown";
constexpr size_t kContextChars = 100;
constexpr double kMeaningWeight = 0.1;
constexpr size_t kInsightSymbols = 3;
constexpr size_t kMaxResponseChars = 1000;
constexpr size_t kMaxEnhancedChars = 1500;  // response plus insights must stay below this
constexpr const char* kNoPatterns = "No significant symbolic patterns detected.";
constexpr const char* kHeading = "\n\n**Symbolic Resonance**\n";
constexpr const char* kInsightSep = "\n\n";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS symbol_occurrences ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  symbol TEXT NOT NULL,"
    "  context TEXT NOT NULL,"
    "  doc_id TEXT NOT NULL,"
    "  count INTEGER DEFAULT 1,"
    "  confidence REAL DEFAULT 1.0,"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS symbol_relationships ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  symbol_a TEXT NOT NULL,"
    "  symbol_b TEXT NOT NULL,"
    "  cooccurrence_count INTEGER DEFAULT 0,"
    "  strength REAL DEFAULT 0.0,"
    "  UNIQUE(symbol_a, symbol_b));";

bool is_symbol(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string symbol_text(char32_t cp) {
  std::string s;
  text::append_cp(s, cp);
  return s;
}

struct SymbolCount {
  char32_t cp;
  long long count;
  size_t first_byte;  // of the first occurrence in the scanned text
};

void add_count(std::vector<SymbolCount>& counts, char32_t cp, long long n, size_t at = 0) {
  for (auto& c : counts) {
    if (c.cp == cp) {
      c.count += n;
      return;
    }
  }
  counts.push_back({cp, n, at});
}

// True when one of the eight bytes at `p` is not ASCII.
bool any_high_byte(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ULL) != 0;
}

// Per-symbol counts of a text, in order of first occurrence, into `counts` (cleared first);
// false when the text holds invalid UTF-8 (its symbols are still counted). Symbols lead with a
// byte of 0x80 or more, so runs of ASCII are passed over eight at a time.
bool scan_symbols(std::string_view text, std::vector<SymbolCount>& counts) {
  counts.clear();
  bool valid = true;
  const size_t n = text.size();
  const char* p = text.data();
  for (size_t i = 0; i < n;) {
    while (i + 8 <= n && !any_high_byte(p + i)) i += 8;
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    const char32_t cp = text::next_cp(text, i);
    if (is_symbol(cp))
      add_count(counts, cp, 1, at);
    else if (cp == 0xFFFD && i - at != 3)  // an invalid byte, not a literal U+FFFD
      valid = false;
  }
  return valid;
}

std::vector<SymbolCount> scan_symbols(std::string_view text) {
  std::vector<SymbolCount> counts;
  scan_symbols(text, counts);
  return counts;
}

Json frequency_json(const std::vector<SymbolCount>& counts) {
  Json out = json::object_with_room(counts.size());  // the counts hold each symbol once
  auto& fields = out.get_ref<Json::object_t&>();
  for (const auto& c : counts) fields.emplace_back(symbol_text(c.cp), c.count);
  return out;
}

// True when `s` holds no whitespace but single plain spaces: no ASCII control and no lead byte
// of U+0085, U+00A0 (C2), U+1680 (E1), U+2000..U+205F (E2) or U+3000 (E3). Branch-free
// arithmetic over the bytes, so the compiler can take many at a time.
bool single_spaced(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned other = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char b = p[i];
    other |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b == 0xC2) |
             static_cast<unsigned>(static_cast<unsigned char>(b - 0xE1) < 3);
  }
  for (size_t i = 1; i < s.size(); ++i)
    other |= static_cast<unsigned>(p[i] == ' ') & static_cast<unsigned>(p[i - 1] == ' ');
  return other == 0;
}

// Bytes of the character led by `b`. REQUIRES: `b` leads a character of valid UTF-8.
size_t char_bytes(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

bool is_ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

// The passage from 100 characters before the symbol at byte `at` to 100 after it, whitespace
// runs collapsed to one space and trimmed. REQUIRES: `text` is valid UTF-8.
std::string passage_around(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // Back to the 100th character start before the symbol (or the text's start); eight ASCII
  // bytes are eight characters.
  size_t start = at;
  for (size_t left = kContextChars; left > 0 && start > 0;) {
    if (left >= 8 && start >= 8 && !any_high_byte(text.data() + start - 8)) {
      start -= 8;
      left -= 8;
      continue;
    }
    --start;
    if (!is_continuation(byte(start))) --left;
  }
  size_t end = at + char_bytes(byte(at));  // the symbol itself
  for (size_t left = kContextChars; left > 0 && end < text.size();) {
    if (left >= 8 && end + 8 <= text.size() && !any_high_byte(text.data() + end)) {
      end += 8;
      left -= 8;
      continue;
    }
    end += char_bytes(byte(end));
    --left;
  }
  end = std::min(end, text.size());

  // Usually the window's only whitespace is single spaces between words: then, trimmed, it is
  // the passage as it stands.
  size_t first = start;
  size_t last = end;
  while (first < last && byte(first) == ' ') ++first;
  while (last > first && byte(last - 1) == ' ') --last;
  if (single_spaced(text.substr(first, last - first)))
    return std::string(text.substr(first, last - first));

  // Runs of non-space characters are copied whole, joined by one space.
  std::string out;
  out.reserve(end - start);
  size_t run = start;  // first byte of the current run
  const auto flush = [&](size_t to) {
    if (to == run) return;
    if (!out.empty()) out += ' ';
    out.append(text.data() + run, to - run);
  };
  for (size_t i = start; i < end;) {
    const size_t from = i;
    bool space;
    if (byte(i) < 0x80) {
      space = is_ascii_space(byte(i));
      ++i;
    } else {
      space = text::is_space(text::next_cp(text, i));
    }
    if (space) {
      flush(from);
      run = i;
    }
  }
  flush(end);
  return out;
}

// A doc_id as a map key: strings as they are, other values as their JSON text.
std::string doc_key(const Json& doc_id) {
  return doc_id.is_string() ? doc_id.get<std::string>() : json::dump_compact(doc_id);
}

std::string number_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::dump_compact(v);
}

std::vector<std::string> first_meanings(const Json& entry, size_t n) {
  std::vector<std::string> out;
  auto it = entry.find("meanings");
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    if (out.size() == n) break;
    if (m.is_string()) out.push_back(m.get<std::string>());
  }
  return out;
}

std::string symbol_of(const Json& entry) {
  auto it = entry.find("symbol");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& dominant_of(const Json& analysis) {
  static const Json none = Json::array();
  if (!analysis.is_object()) return none;
  auto it = analysis.find("dominant_symbols");
  return it != analysis.end() && it->is_array() ? *it : none;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("unreadable");
  return ss.str();
}

}  // namespace

const MeaningTable& base_symbol_meanings() {
  static const MeaningTable table = {
      {"🪞", {"stillglass", "reflection", "truth", "awareness", "clarity"}},
      {"🌊", {"flow", "patience", "current", "time", "yield"}},
      {"🍃", {"gentleness", "focus", "breath", "stillness", "attention"}},
      {"🌀", {"cycles", "patterns", "repetition", "seeing", "awareness"}},
      {"🌿", {"growth", "natural", "organic", "development", "nurture"}},
      {"🔥", {"transformation", "burn", "energy", "change", "purification"}},
      {"💧", {"purity", "clarity", "essence", "source", "foundation"}},
      {"🌙", {"cycles", "rhythms", "phases", "time", "reflection"}},
      {"\u2B50", {"guidance", "north star", "direction", "purpose", "meaning"}},
      {"\U0001F578\uFE0F", {"connections", "network", "relationships", "web", "system"}},
      {"\U0001F5DD\uFE0F", {"access", "understanding", "key", "insight", "revelation"}},
      {"\U0001F3DB\uFE0F", {"foundation", "structure", "governance", "order", "system"}},
      {"🌱", {"beginnings", "potential", "seed", "growth", "emergence"}},
      {"\u2696\uFE0F", {"balance", "justice", "equilibrium", "fairness", "measure"}},
      {"🔮", {"vision", "future", "potential", "foresight", "possibility"}},
  };
  return table;
}

MeaningTable load_meaning_table(const std::string& path) {
  std::optional<Json> doc;
  try {
    doc = json::parse(read_file(path));
  } catch (const std::exception&) {
    return base_symbol_meanings();
  }
  if (!doc || !doc->is_object()) return base_symbol_meanings();
  MeaningTable table;
  for (const auto& [symbol, meanings] : doc->items()) {
    if (!meanings.is_array()) return base_symbol_meanings();
    std::vector<std::string> words;
    for (const auto& m : meanings) {
      if (!m.is_string()) return base_symbol_meanings();
      words.push_back(m.get<std::string>());
    }
    table.emplace_back(symbol, std::move(words));
  }
  return table;
}

SymbolResonance::SymbolResonance(SymbolConfig cfg)
    : cfg_(std::move(cfg)), table_(load_meaning_table(cfg_.map_path)) {
  for (size_t i = 0; i < table_.size(); ++i) {
    // Counted symbols are single code points: a table symbol of several (one with a variation
    // selector) is never one of them. The first row of a symbol wins, as a map lookup would.
    const std::string& symbol = table_[i].first;
    size_t at = 0;
    if (symbol.empty()) continue;
    const char32_t cp = text::next_cp(symbol, at);
    if (at == symbol.size() && symbol_text(cp) == symbol) by_cp_.emplace(cp, i);
  }
  std::lock_guard<std::mutex> g(lock_);
  sql::Db db(cfg_.db_path);
  db.exec(kSchema);
}

const std::vector<std::string>* SymbolResonance::meanings_of(char32_t symbol) const {
  auto it = by_cp_.find(symbol);
  return it == by_cp_.end() ? nullptr : &table_[it->second].second;
}

Json SymbolResonance::detect_symbols(std::string_view text) {
  return frequency_json(scan_symbols(text));
}

Json SymbolResonance::analyze_symbol_patterns(const Json& retrieved_chunks) const {
  std::vector<SymbolCount> overall;
  std::vector<std::pair<std::string, std::vector<SymbolCount>>> per_doc;
  std::vector<std::pair<char32_t, Json>> contexts;  // table symbols, first context first
  std::vector<SymbolCount> counts;                  // of one chunk, reused

  if (retrieved_chunks.is_array()) {
    per_doc.reserve(retrieved_chunks.size());
    for (const auto& chunk : retrieved_chunks) {
      std::string_view text = chunk_text(chunk);
      const bool valid = scan_symbols(text, counts);
      if (counts.empty()) continue;

      static const Json kUnknown = kUnknownDoc;
      const auto given = chunk.find("doc_id");  // a chunk with symbols is a map
      const Json& doc_id = given == chunk.end() ? kUnknown : *given;
      std::string key = doc_key(doc_id);
      auto doc = std::find_if(per_doc.begin(), per_doc.end(),
                              [&](const auto& d) { return d.first == key; });
      if (doc == per_doc.end())
        doc = per_doc.emplace(per_doc.end(), std::move(key), std::vector<SymbolCount>{});

      // Passages are cut by characters, so a text with invalid bytes is read without them.
      std::string repaired;
      if (!valid) {
        repaired = text::drop_invalid_utf8(text);
        text = repaired;
        scan_symbols(text, counts);
      }
      for (const auto& c : counts) {
        add_count(overall, c.cp, c.count);
        add_count(doc->second, c.cp, c.count);
        if (!meanings_of(c.cp)) continue;
        auto ctx = std::find_if(contexts.begin(), contexts.end(),
                                [&](const auto& e) { return e.first == c.cp; });
        if (ctx == contexts.end()) {
          ctx = contexts.emplace(contexts.end(), c.cp, Json::array());
          ctx->second.get_ref<Json::array_t&>().reserve(retrieved_chunks.size());
        }
        Json entry = json::object_with_room(3);
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.emplace_back("doc_id", doc_id);
        fields.emplace_back("context", passage_around(text, c.first_byte));
        fields.emplace_back("count", c.count);
        ctx->second.push_back(std::move(entry));
      }
    }
  }

  struct Ranked {
    char32_t cp;
    long long frequency;
    double significance;
    const std::vector<std::string>* meanings;
  };
  std::vector<Ranked> ranked;
  for (const auto& c : overall) {
    const auto* m = meanings_of(c.cp);
    if (!m) continue;
    double sig = static_cast<double>(c.count) * (1 + static_cast<double>(m->size()) * kMeaningWeight);
    ranked.push_back({c.cp, c.count, round_to(sig, 2), m});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.significance > b.significance; });
  const size_t keep = static_cast<size_t>(std::max<long long>(cfg_.max_symbols, 0));
  if (ranked.size() > keep) ranked.resize(keep);

  Json dominant = Json::array();
  for (const auto& r : ranked) {
    Json e = json::object_with_room(4);
    e["symbol"] = symbol_text(r.cp);
    e["frequency"] = r.frequency;
    e["significance"] = r.significance;
    e["meanings"] = *r.meanings;
    dominant.push_back(std::move(e));
  }
  Json context_map = json::object_with_room(contexts.size());
  auto& context_fields = context_map.get_ref<Json::object_t&>();
  for (auto& [cp, list] : contexts) context_fields.emplace_back(symbol_text(cp), std::move(list));
  Json docs = json::object_with_room(per_doc.size());  // the keys are distinct
  auto& doc_fields = docs.get_ref<Json::object_t&>();
  for (auto& [key, counts] : per_doc) doc_fields.emplace_back(std::move(key), frequency_json(counts));

  Json out = json::object_with_room(4);
  out["symbol_frequency"] = frequency_json(overall);
  out["symbol_contexts"] = std::move(context_map);
  out["document_symbols"] = std::move(docs);
  out["dominant_symbols"] = std::move(dominant);
  return out;
}

std::vector<std::string> SymbolResonance::generate_symbol_insights(const Json& analysis) const {
  const Json& dominant = dominant_of(analysis);
  if (dominant.empty()) return {kNoPatterns};
  std::vector<std::string> out;
  for (size_t i = 0; i < dominant.size() && i < kInsightSymbols; ++i) {
    const Json& d = dominant[i];
    const std::string symbol = symbol_of(d);
    const Json freq = d.is_object() && d.contains("frequency") ? d["frequency"] : Json(0);
    const bool many = freq.is_number() && freq.get<double>() > 1;
    // A map file may give a symbol no meanings: the sentence then ends before the theme.
    if (many) {
      std::vector<std::string> two = first_meanings(d, 2);
      out.push_back("The " + symbol + " symbol appears " + number_text(freq) + " times" +
                    (two.empty() ? "." : ", suggesting themes of " + text::join(two, ", ") + "."));
    } else {
      std::vector<std::string> one = first_meanings(d, 1);
      out.push_back("The " + symbol + " symbol appears" +
                    (one.empty() ? "." : ", touching on " + one[0] + "."));
    }
  }
  if (dominant.size() > 1) {
    out.push_back("Symbols " + symbol_of(dominant[0]) + " and " + symbol_of(dominant[1]) +
                  " appear together, suggesting interconnected themes.");
  }
  return out;
}

std::string SymbolResonance::enhance_response_with_symbols(std::string_view response,
                                                           const Json& analysis) const {
  if (dominant_of(analysis).empty() || text::length(response) > kMaxResponseChars)
    return std::string(response);
  const std::string joined = text::join(generate_symbol_insights(analysis), kInsightSep);
  if (text::length(response) + text::length(joined) >= kMaxEnhancedChars)
    return std::string(response);
  return std::string(response) + kHeading + joined;
}

Json symbol_fallback() {
  Json out = Json::object();
  out["symbol_frequency"] = Json::object();
  out["dominant_symbols"] = Json::array();
  return out;
}

SymbolResonance& get_symbol_resonance() {
  static LazyInstance<SymbolResonance> holder;
  return holder.get([] {
    const EnhancedConfig& c = config();
    return std::make_unique<SymbolResonance>(
        SymbolConfig{c.SYMBOL_DB_PATH, c.SYMBOL_MAX_COUNT, c.SYMBOL_MAP_PATH});
  });
}

}  // namespace sg::enrich
