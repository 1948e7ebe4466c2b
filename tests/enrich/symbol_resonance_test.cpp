/*
 * Checks the symbol analyzer end to end: which emoji in chunk text are counted, how the passage
 * around each symbol is cut, how symbols are ranked by significance and capped, the sentences
 * built from that ranking, and when those sentences are appended to a response. Most tests share a
 * fixture that gives each test its own temp folder and an analyzer whose store lives there. That
 * analyzer's meaning-map path is never written, so the built-in table is in force. Other tests
 * cover loading the meaning table from files, creating the store's tables, and the retry rule of
 * LazyInstance.
 */
#include "enrich/symbol_resonance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "enrich/lazy_instance.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace sg::enrich {
namespace {

namespace fs = std::filesystem;

// Takes Json for both fields so that cases can feed non-string text or a numeric doc_id.
Json symbol_chunk(Json text, Json doc_id = "A") {
  return Json{{"doc_id", std::move(doc_id)}, {"text", std::move(text)}};
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A per-test temp folder named after the running test and the process id. It reads the test name
// without a fallback and is constructed here only inside test bodies and fixtures.
class SymbolDir {
 public:
  SymbolDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("sg-symbols-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~SymbolDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writes the content byte for byte in binary mode and returns the path. The unnamed stream
  // closes at the end of the statement, so the file is complete before the path is used.
  std::string file(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

class SymbolTest : public ::testing::Test {
 protected:
  // Builds an analyzer over the fixture's store file with a different map and cap.
  SymbolResonance make(const std::string& map_path, long long max_symbols = 5) {
    return SymbolResonance(SymbolConfig{dir.path("symbols.db"), max_symbols, map_path});
  }
  // dir is declared before sr, so the folder exists when sr opens its store inside it.
  SymbolDir dir;
  SymbolResonance sr{SymbolConfig{dir.path("symbols.db"), 5, dir.path("no-map.json")}};
};

// Dumps the whole result so that key order is pinned too. Frequencies and per-document counts
// follow first appearance, a short text is its own context, and significance for a symbol with
// five meanings is frequency times 1.5, so 2 × 1.5 = 3.0 for 🌊.
TEST_F(SymbolTest, AnalysisOfOneChunk) {
  Json got = sr.analyze_symbol_patterns(Json::array({symbol_chunk("🌊🌊 flow and 🍃 breath")}));
  EXPECT_EQ(json::dump(got),
            R"({"symbol_frequency": {"🌊": 2, "🍃": 1}, "symbol_contexts": {"🌊": [{"doc_id": "A", )"
            R"("context": "🌊🌊 flow and 🍃 breath", "count": 2}], "🍃": [{"doc_id": "A", )"
            R"("context": "🌊🌊 flow and 🍃 breath", "count": 1}]}, )"
            R"("document_symbols": {"A": {"🌊": 2, "🍃": 1}}, "dominant_symbols": [)"
            R"({"symbol": "🌊", "frequency": 2, "significance": 3.0, "meanings": ["flow", )"
            R"("patience", "current", "time", "yield"]}, {"symbol": "🍃", "frequency": 1, )"
            R"("significance": 1.5, "meanings": ["gentleness", "focus", "breath", "stillness", )"
            R"("attention"]}]})");
}

TEST_F(SymbolTest, WhatIsCountedAndWhatIsRanked) {
  struct Case {
    const char* name;
    Json chunks;
    Json frequency;
    std::vector<std::string> with_context;
    std::vector<std::string> dominant;
    Json documents;
  };
  // Counted symbols and table symbols differ. ⭐ is a table key but lies outside the scanned
  // ranges, so it is not counted. 🐸 is counted but is missing from the table, so it gets no
  // context and no rank. ⚖️ is counted under the bare U+2696, without the variation selector that
  // the table key keeps, so it also gets no context. Counts add up across chunks of one document,
  // a missing doc_id becomes "unknown", a numeric one becomes its text, higher frequency ranks
  // first, ties keep first appearance, the cap of five cuts the seven symbols, and malformed
  // chunks are skipped.
  const Case cases[] = {
      {"same document twice", Json::array({symbol_chunk("a 🌊"), symbol_chunk("b 🌊")}), Json{{"🌊", 2}},
       {"🌊"}, {"🌊"}, Json{{"A", {{"🌊", 2}}}}},
      {"variation selector", Json::array({symbol_chunk("⚖️ balance")}), Json{{"\u2696", 1}}, {}, {},
       Json{{"A", {{"\u2696", 1}}}}},
      {"star outside the ranges", Json::array({symbol_chunk("⭐ only")}), Json::object(), {}, {},
       Json::object()},
      {"frog outside the table", Json::array({symbol_chunk("🐸 🐸 🪞")}), Json{{"🐸", 2}, {"🪞", 1}},
       {"🪞"}, {"🪞"}, Json{{"A", {{"🐸", 2}, {"🪞", 1}}}}},
      {"no doc_id", Json::array({Json{{"text", "🔥"}}}), Json{{"🔥", 1}}, {"🔥"}, {"🔥"},
       Json{{"unknown", {{"🔥", 1}}}}},
      {"seven symbols once", Json::array({symbol_chunk("🪞🌊🍃🌀🌿🔥💧")}),
       Json{{"🪞", 1}, {"🌊", 1}, {"🍃", 1}, {"🌀", 1}, {"🌿", 1}, {"🔥", 1}, {"💧", 1}},
       {"🪞", "🌊", "🍃", "🌀", "🌿", "🔥", "💧"}, {"🪞", "🌊", "🍃", "🌀", "🌿"},
       Json{{"A", {{"🪞", 1}, {"🌊", 1}, {"🍃", 1}, {"🌀", 1}, {"🌿", 1}, {"🔥", 1}, {"💧", 1}}}}},
      {"later symbol outranks", Json::array({symbol_chunk("🌙", "x"), symbol_chunk("🌱🌱", 5)}),
       Json{{"🌙", 1}, {"🌱", 2}}, {"🌙", "🌱"}, {"🌱", "🌙"},
       Json{{"x", {{"🌙", 1}}}, {"5", {{"🌱", 2}}}}},
      {"bad chunks", Json::array({7, "🌊", nullptr, symbol_chunk(42), symbol_chunk(Json::array({"🌊"}))}),
       Json::object(), {}, {}, Json::object()},
  };
  for (const auto& c : cases) {
    Json got = sr.analyze_symbol_patterns(c.chunks);
    EXPECT_EQ(got["symbol_frequency"], c.frequency) << c.name;
    std::vector<std::string> with_context, dominant;
    for (const auto& [k, v] : got["symbol_contexts"].items()) with_context.push_back(k);
    for (const auto& d : got["dominant_symbols"]) {
      dominant.push_back(d["symbol"]);
      // Every built-in entry has five meanings, as checked below, so each ranked symbol here has a
      // significance of exactly 1.5 times its frequency.
      EXPECT_EQ(d["significance"], 1.5 * d["frequency"].get<double>()) << c.name;
    }
    EXPECT_EQ(with_context, c.with_context) << c.name;
    EXPECT_EQ(dominant, c.dominant) << c.name;
    EXPECT_EQ(got["document_symbols"], c.documents) << c.name;
  }
  // With no chunks, every member is still present and empty.
  EXPECT_EQ(sr.analyze_symbol_patterns(Json::array()),
            (Json{{"symbol_frequency", Json::object()}, {"symbol_contexts", Json::object()},
                  {"document_symbols", Json::object()}, {"dominant_symbols", Json::array()}}));
}

TEST_F(SymbolTest, ContextIsAHundredCharactersEachSideWithWhitespaceCollapsed) {
  const std::string before = repeat("é", 150);
  const std::string after = "\n\n\t " + repeat("b", 150);
  Json got = sr.analyze_symbol_patterns(
      Json::array({symbol_chunk(before + "🌀" + after + "🌀"), symbol_chunk("  \n🌀\n  ", "B")}));
  const Json& entries = got["symbol_contexts"]["🌀"];
  ASSERT_EQ(entries.size(), 2u);
  // Trace: the 100 é before the first 🌀 fit the window whole. After it, the 100 code points are
  // four whitespace characters and 96 b, and the whitespace run collapses to one space. Lengths
  // count code points, not bytes, even though é takes two bytes. Only the first occurrence sets
  // the passage, while count records both.
  EXPECT_EQ(entries[0]["context"], repeat("é", 100) + "🌀 " + repeat("b", 96));
  EXPECT_EQ(entries[0]["count"], 2);
  // Whitespace at both ends of the passage is dropped, leaving the bare symbol.
  EXPECT_EQ(entries[1]["context"], "🌀");
}

// The scan and the passage cut skip over ASCII in blocks; texts mixing ASCII runs with wide
// characters and Unicode spaces must still give the passage a plain walk over code points gives.
TEST_F(SymbolTest, PassagesAgreeWithAWalkOverCodePoints) {
  // Odd rounds draw only from the first seven pieces, whose only whitespace is the space.
  const std::string pieces[] = {"abcdefghijklmnop", "a", " ", "é", "🌊", "🍃", "x🌀y",
                                "\t\n ", "€", "\u00A0", "\u3000", "☀"};
  // Reference passage: take up to 100 code points on each side of the first occurrence, drop
  // whitespace as text::is_space judges it, and join the remaining runs with single spaces. gap is
  // set only once output exists and is written only before a later character, so no space leads or
  // trails.
  const auto expected = [](const std::string& text, char32_t symbol) {
    const std::u32string cps = text::to_u32(text);
    const size_t at = cps.find(symbol);
    const size_t from = at >= 100 ? at - 100 : 0;
    // at + 101 - from covers the symbol and the 100 code points after it; substr clips the window
    // at the end of the text.
    const std::u32string window = cps.substr(from, at + 101 - from);
    std::string out;
    bool gap = false;
    for (char32_t c : window) {
      if (text::is_space(c)) {
        gap = !out.empty();
        continue;
      }
      if (gap) out += ' ';
      gap = false;
      out += text::from_u32(std::u32string(1, c));
    }
    return out;
  };
  // A fixed seed with a linear congruential step makes the 300 texts the same on every run, and
  // the upper bits after >> 16 pick the values.
  unsigned seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // n ranges from 1 to 120 pieces.
    const int n = 1 + static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 120;
    for (int k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % (round % 2 ? 7 : std::size(pieces))];
    }
    Json got = sr.analyze_symbol_patterns(Json::array({symbol_chunk(text)}));
    for (const auto& [symbol, cp] : {std::pair{"🌊", U'\U0001F30A'}, {"🍃", U'\U0001F343'},
                                     {"🌀", U'\U0001F300'}}) {
      // A symbol absent from the text has no context to check. A byte search is enough because the
      // UTF-8 encoding of a whole character never matches inside another character.
      if (text.find(symbol) == std::string::npos) continue;
      ASSERT_EQ(got["symbol_contexts"][symbol][0]["context"], expected(text, cp)) << text;
    }
  }
}

// Invalid bytes, including a sequence cut off at the end, don't reach the passage. A million-byte
// chunk still yields a window of 201 code points: 99 x, a space, 🍃, a space and 99 y.
TEST_F(SymbolTest, InvalidUtf8AndHugeChunksGiveBoundedValidResults) {
  const std::string huge = std::string(500000, 'x') + " 🍃 " + std::string(500000, 'y');
  Json got = sr.analyze_symbol_patterns(
      Json::array({symbol_chunk("\xff🌊\xfe ok \xe2\x98", "bad"), symbol_chunk(huge, "big")}));
  EXPECT_EQ(got["symbol_frequency"], (Json{{"🌊", 1}, {"🍃", 1}}));
  const std::string ctx = got["symbol_contexts"]["🌊"][0]["context"];
  EXPECT_EQ(ctx, "🌊 ok");
  EXPECT_EQ(text::length(got["symbol_contexts"]["🍃"][0]["context"].get<std::string>()), 201u);
}

TEST_F(SymbolTest, SignificanceUsesTheMeaningCountAndMaxSymbolsCaps) {
  // This map gives 🐸 three meanings and 🌊 none. Across these tests the significance multiplier is
  // 1.5 for five meanings, 1.3 for three and 1.0 for none.
  const std::string map = dir.file("map.json", R"({"🐸": ["leap", "pond", "song"], "🌊": []})");
  SymbolResonance custom = make(map, 1);
  Json got = custom.analyze_symbol_patterns(Json::array({symbol_chunk("🌊🌊🌊 🐸🐸 🍃")}));
  // 🌊: 3 x 1.0 = 3.0 beats 🐸: 2 x 1.3 = 2.6; 🍃 is not in this table.
  EXPECT_EQ(got["dominant_symbols"],
            Json::array({Json{{"symbol", "🌊"}, {"frequency", 3}, {"significance", 3.0},
                              {"meanings", Json::array()}}}));
  // A map file replaces the built-in table, so 🍃 gets no context here.
  EXPECT_FALSE(got["symbol_contexts"].contains("🍃"));
  EXPECT_EQ(make(map, 5).analyze_symbol_patterns(Json::array({symbol_chunk("🐸")}))
                ["dominant_symbols"][0]["significance"],
            1.3);
  // A cap of 0 leaves the ranking empty.
  EXPECT_EQ(make(map, 0).analyze_symbol_patterns(Json::array({symbol_chunk("🐸")}))["dominant_symbols"],
            Json::array());
}

TEST_F(SymbolTest, UnusableMapFilesSelectTheBuiltInTable) {
  // Each of these falls back to the built-in table: a missing file, malformed JSON, a top-level
  // array, meanings that are not lists, a list holding a non-string, a key that is not valid
  // UTF-8, and a directory.
  const std::string unusable[] = {
      dir.path("absent.json"),
      dir.file("invalid.json", "{\"🐸\": [\"leap\""),
      dir.file("list.json", R"(["🐸"])"),
      dir.file("not-lists.json", R"({"🐸": "leap"})"),
      dir.file("not-strings.json", R"({"🐸": ["leap", 3]})"),
      dir.file("latin1.json", "{\"\xe9\": [\"x\"]}"),
      dir.path(""),  // the folder itself
  };
  for (const auto& path : unusable) {
    EXPECT_EQ(load_meaning_table(path), base_symbol_meanings()) << path;
  }
  MeaningTable custom = load_meaning_table(dir.file("ok.json", R"({"🐸": ["leap"], "🌊": ["x"]})"));
  EXPECT_EQ(custom, (MeaningTable{{"🐸", {"leap"}}, {"🌊", {"x"}}}));  // replaces, not merged
}

TEST_F(SymbolTest, BuiltInTableKeysAreTheExactCodePoints) {
  const MeaningTable& t = base_symbol_meanings();
  // Fifteen entries of five meanings each, kept in order so they can be indexed. Some keys end in
  // the U+FE0F variation selector, so lookups match exact code points.
  ASSERT_EQ(t.size(), 15u);
  std::vector<std::u32string> keys;
  for (const auto& [k, m] : t) {
    keys.push_back(text::to_u32(k));
    EXPECT_EQ(m.size(), 5u) << k;
  }
  EXPECT_EQ(keys[0], U"\U0001FA9E");
  EXPECT_EQ(keys[8], U"\u2B50");
  EXPECT_EQ(keys[9], U"\U0001F578\uFE0F");
  EXPECT_EQ(keys[13], U"\u2696\uFE0F");
  EXPECT_EQ(keys[14], U"\U0001F52E");
  EXPECT_EQ(t[8].second[1], "north star");
}

TEST_F(SymbolTest, InsightSentences) {
  auto dom = [](std::string s, int f, Json meanings) {
    return Json{{"symbol", s}, {"frequency", f}, {"significance", f * 1.5}, {"meanings", meanings}};
  };
  const Json flow = Json::array({"flow", "patience", "current"});
  struct Case {
    Json dominant;
    std::vector<std::string> expected;
  };
  // An empty ranking gives one fallback sentence. A frequency above one gives "appears N times"
  // with the first two meanings, a frequency of one gives "appears" with the first meaning, and a
  // symbol with no meanings ends its sentence there. At most three symbols get sentences, so the
  // fourth is dropped, and two or more symbols add one pair sentence naming the first two.
  const Case cases[] = {
      {Json::array(), {"No significant symbolic patterns detected."}},
      {Json::array({dom("🌊", 2, flow), dom("🍃", 1, Json::array({"gentleness", "focus"}))}),
       {"The 🌊 symbol appears 2 times, suggesting themes of flow, patience.",
        "The 🍃 symbol appears, touching on gentleness.",
        "Symbols 🌊 and 🍃 appear together, suggesting interconnected themes."}},
      {Json::array({dom("🌀", 1, flow)}), {"The 🌀 symbol appears, touching on flow."}},
      {Json::array({dom("🌊", 4, flow), dom("🌀", 3, flow), dom("🍃", 2, flow), dom("🔥", 1, flow)}),
       {"The 🌊 symbol appears 4 times, suggesting themes of flow, patience.",
        "The 🌀 symbol appears 3 times, suggesting themes of flow, patience.",
        "The 🍃 symbol appears 2 times, suggesting themes of flow, patience.",
        "Symbols 🌊 and 🌀 appear together, suggesting interconnected themes."}},
      // Only a map file can give a symbol no meanings.
      {Json::array({dom("🐸", 2, Json::array()), dom("🐢", 1, Json::array())}),
       {"The 🐸 symbol appears 2 times.", "The 🐢 symbol appears.",
        "Symbols 🐸 and 🐢 appear together, suggesting interconnected themes."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sr.generate_symbol_insights(Json{{"dominant_symbols", c.dominant}}), c.expected)
        << c.dominant.dump();
  }
  // A result without dominant_symbols counts as an empty ranking.
  EXPECT_EQ(sr.generate_symbol_insights(Json{{"symbol_frequency", Json::object()}}),
            std::vector<std::string>{"No significant symbolic patterns detected."});
}

TEST_F(SymbolTest, ResponseEnhancementLengthLimits) {
  Json analysis = sr.analyze_symbol_patterns(Json::array({symbol_chunk("🌊🌊 🍃")}));
  const std::string joined =
      "The 🌊 symbol appears 2 times, suggesting themes of flow, patience.\n\n"
      "The 🍃 symbol appears, touching on gentleness.\n\n"
      "Symbols 🌊 and 🍃 appear together, suggesting interconnected themes.";
  // Appends a heading and the insights joined by blank lines. Each é counts once, so 1000 of them
  // still reach the limit, while 1001 pass the response through unchanged. An empty analysis
  // changes nothing.
  EXPECT_EQ(sr.enhance_response_with_symbols("Traveler, be still.", analysis),
            "Traveler, be still.\n\n**Symbolic Resonance**\n" + joined);
  const std::string at_limit = repeat("é", 1000);
  EXPECT_EQ(sr.enhance_response_with_symbols(at_limit, analysis),
            at_limit + "\n\n**Symbolic Resonance**\n" + joined);
  const std::string too_long = repeat("é", 1001);
  EXPECT_EQ(sr.enhance_response_with_symbols(too_long, analysis), too_long);
  EXPECT_EQ(sr.enhance_response_with_symbols("short", sr.analyze_symbol_patterns(Json::array())),
            "short");

  // Long meanings make the insights long enough for the sum limit: below 1500 only.
  const std::string word = repeat("w", 600);
  SymbolResonance wordy = make(dir.file("wordy.json", "{\"🌊\": [\"" + word + "\"]}"));
  Json one = wordy.analyze_symbol_patterns(Json::array({symbol_chunk("🌊")}));
  // The single 🌊 gets one insight, and its 600-character meaning makes it long enough that the sum
  // of response and insight lengths, in code points, decides: a total of 1499 still appends, 1500
  // does not.
  const size_t insight = text::length(wordy.generate_symbol_insights(one)[0]);
  const std::string fits = repeat("r", 1499 - insight);
  EXPECT_NE(wordy.enhance_response_with_symbols(fits, one), fits);
  const std::string reaches = repeat("r", 1500 - insight);
  EXPECT_EQ(wordy.enhance_response_with_symbols(reaches, one), reaches);
}

// Constructing the analyzer creates both store tables with no rows. A path inside a missing folder
// makes construction throw the SQLite error.
TEST(SymbolStore, CreatesBothTablesEmptyAndFailsOnAMissingFolder) {
  SymbolDir dir;
  const std::string path = dir.path("s.db");
  SymbolResonance sr{SymbolConfig{path, 5, dir.path("none.json")}};
  sql::Db db(path);
  for (const char* table : {"symbol_occurrences", "symbol_relationships"}) {
    auto st = db.prepare(std::string("SELECT count(*) FROM ") + table);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0) << table;
  }
  EXPECT_THROW(SymbolResonance(SymbolConfig{dir.path("missing/s.db"), 5, ""}), sql::SqliteError);
}

// A throwing factory leaves the holder empty, so the next get calls it again. Once it succeeds,
// the same object is returned and the factory is not called again, as the final total of two calls
// shows.
TEST(LazyInstance, AFailedCreationIsRetriedAndASuccessKept) {
  LazyInstance<int> holder;
  int calls = 0;
  auto make = [&]() -> std::unique_ptr<int> {
    if (++calls == 1) throw std::runtime_error("store");
    return std::make_unique<int>(calls);
  };
  EXPECT_THROW(holder.get(make), std::runtime_error);
  EXPECT_EQ(holder.get(make), 2);
  EXPECT_EQ(&holder.get(make), &holder.get(make));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace sg::enrich
