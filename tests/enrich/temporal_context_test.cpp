/*
 * Tests the temporal layer, which finds epoch and rune aliases in text, builds query and per-chunk
 * temporal context as JSON, re-ranks chunks by agreement with the query, and creates a SQLite
 * store. Detection is checked two ways: with fixed cases, and with random text compared against a
 * plain lower-case search over EPOCH_TIMELINE and RUNE_TIMELINE. TemporalDir gives each test an
 * empty temporary folder, and the fixture opens its TemporalContext on a database inside that
 * folder.
 */
#include "enrich/temporal_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "util/sqlite.h"

namespace sg::enrich {
namespace {

namespace fs = std::filesystem;

// Both parameters are Json rather than strings, so tests can pass non-string text or doc_id values
// such as 42, nullptr or 7.
Json temporal_chunk(Json text, Json doc_id = "RIVO_L025.md") {
  return Json{{"doc_id", std::move(doc_id)}, {"text", std::move(text)}};
}

class TemporalDir {
 public:
  // The folder name combines the test name and the process id, so tests and parallel runs never
  // share a folder; remove_all first clears anything left from an earlier crashed run.
  TemporalDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("sg-temporal-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TemporalDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

TEST(TemporalDetection, AliasesMatchAsPlainSubstrings) {
  struct Case {
    const char* text;
    std::vector<std::string> epochs;
    std::vector<std::string> runes;
  };
  // Matching is a case-insensitive substring search with no word boundaries, so lower-cased
  // "rune1" contains "e1" and reports E1. The results follow table order, not the order in the
  // text. A double space breaks an alias that has one space.
  const Case cases[] = {
      {"What happened in Epoch 3?", {}, {}},
      {"epoch3 lore", {"E3"}, {}},
      {"the E3 scrolls", {"E3"}, {}},
      {"Rune1 and the ceremony", {"E1", "E4"}, {"Rune1"}},
      {"$PATIENCE", {}, {"Rune3"}},
      {"a text mentioning lirren1", {}, {"Rune2"}},
      {"RUNE 4 after rune2", {"E2"}, {"Rune2", "Rune4"}},  // listed in table order
      {"Mossel at the Rivo Inception", {"E3"}, {"Rune1"}},
      {"tree5 and bee2", {"E2", "E5"}, {}},  // inside any word
      {"rune  1 with two spaces", {}, {}},
      {"", {}, {}},
      {"\xff\xfe e4 \xc3", {"E4"}, {}},  // invalid UTF-8 around an alias
  };
  for (const auto& c : cases) {
    TemporalReferences r = TemporalContext::detect_temporal_references(c.text);
    EXPECT_EQ(r.epochs, c.epochs) << c.text;
    EXPECT_EQ(r.runes, c.runes) << c.text;
  }
}

// The one-pass matcher against the plain definition: lower-case, then search every alias.
TEST(TemporalDetection, AgreesWithSearchingEveryAlias) {
  const std::string pieces[] = {"e",  "E",      "1",    "5",     "rune", "RUNE ", " ",
                                "p",  "atience", "$",   "lirren", "MOSSEL", "cere", "mony",
                                "ep", "och",    "rivo", " inception", "x", "\xf0\x9f\x8c\x8a"};
  // The fixed seed makes any failing text reproducible from the printed message.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // The piece count ranges from 0 to 12, so empty text and aliases split across piece boundaries
    // are both covered.
    for (int k = std::uniform_int_distribution<int>(0, 12)(rng); k > 0; --k)
      text += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
    std::string lower = text;
    // Casting to unsigned char first avoids undefined behaviour for bytes at or above 0x80, such
    // as those in the four-byte piece.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> epochs, runes;
    for (const auto& e : EPOCH_TIMELINE)
      for (auto a : e.aliases)
        if (lower.find(a) != std::string::npos) {
          epochs.emplace_back(e.name);
          break;
        }
    for (const auto& r : RUNE_TIMELINE)
      for (auto a : r.aliases)
        if (lower.find(a) != std::string::npos) {
          runes.emplace_back(r.name);
          break;
        }
    TemporalReferences got = TemporalContext::detect_temporal_references(text);
    ASSERT_EQ(got.epochs, epochs) << text;
    ASSERT_EQ(got.runes, runes) << text;
  }
}

// Members are built in declaration order, so dir creates the folder before tc opens its database
// there. They are destroyed in reverse, so the store is closed before the folder is removed.
class TemporalContextTest : public ::testing::Test {
 protected:
  TemporalDir dir;
  TemporalContext tc{TemporalConfig{(dir / "temporal.db").string()}};
};

// The expected output drops the first chunk because it has no references, and gives null for the
// chunk without a doc_id. The two "b.md" chunks stay as separate entries in chunk order.
TEST_F(TemporalContextTest, ExtractionKeepsChunkOrderAndSkipsChunksWithoutReferences) {
  Json chunks = Json::array({temporal_chunk("nothing here", "a.md"), temporal_chunk("the ceremony of E2", "b.md"),
                             Json{{"text", "rune3"}}, temporal_chunk("E2 again", "b.md")});
  Json got = tc.extract_temporal_context("What of Rune2?", chunks);
  EXPECT_EQ(json::dump(got),
            R"({"query_temporal": {"epochs": ["E2"], "runes": ["Rune2"]}, )"
            R"("content_temporal": [{"doc_id": "b.md", "epochs": ["E2", "E4"], "runes": []}, )"
            R"({"doc_id": null, "epochs": ["E3"], "runes": ["Rune3"]}, )"
            R"({"doc_id": "b.md", "epochs": ["E2"], "runes": []}], "timeline_consistency": 1.0})");
}

// Input that is not an array, array elements that are not objects, non-string or missing text, and
// null input all give the neutral result: empty lists and a consistency of 1.0.
TEST_F(TemporalContextTest, BadChunksGiveANormalResult) {
  const std::string big = std::string(1 << 20, 'x') + " mossel";
  const Json inputs[] = {
      Json::array(),
      Json::array({5, "text", nullptr, Json::array({"e1"})}),
      Json::array({temporal_chunk(42), temporal_chunk(nullptr), Json{{"doc_id", "a"}}}),
      Json(),
      Json::object(),
  };
  for (const Json& in : inputs) {
    Json got = tc.extract_temporal_context("no references", in);
    EXPECT_EQ(got["content_temporal"], Json::array()) << in.dump();
    EXPECT_EQ(got["timeline_consistency"], 1.0);
    EXPECT_EQ(got["query_temporal"], (Json{{"epochs", Json::array()}, {"runes", Json::array()}}));
  }
  // Even after about a megabyte of filler, the trailing alias is still detected, and the numeric
  // doc_id 7 is passed through unchanged.
  Json got = tc.extract_temporal_context("", Json::array({temporal_chunk(big, 7)}));
  EXPECT_EQ(got["content_temporal"],
            Json::array({Json{{"doc_id", 7}, {"epochs", {"E3"}}, {"runes", Json::array()}}}));
}

TEST_F(TemporalContextTest, ReRankingMovesAgreeingChunksFirst) {
  Json chunks = Json::array({temporal_chunk("plain", "a"), temporal_chunk("in e2", "b"), temporal_chunk("other", "c"),
                             temporal_chunk("lirren and E2", "d")});
  // "epoch2" gives E2 for the query. Chunks b and d also mention E2, so they move ahead of a and
  // c, and each group keeps its original order. Agreeing chunks get a temporal_score of 1.3 and
  // the others 1.0.
  Json ctx = tc.extract_temporal_context("Tell me of epoch2", chunks);
  Json ranked = tc.enhance_retrieval(ctx, chunks);
  std::vector<std::string> order;
  for (const auto& c : ranked) order.push_back(c["doc_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(ranked[0]["temporal_score"], 1.3);
  EXPECT_EQ(ranked[1]["temporal_runes"], Json::array({"Rune2"}));
  EXPECT_EQ(ranked[2]["temporal_score"], 1.0);
  EXPECT_EQ(ranked[2]["temporal_epochs"], Json::array());

  Json none = tc.extract_temporal_context("nothing named", chunks);
  EXPECT_EQ(tc.enhance_retrieval(none, chunks), chunks);  // as given, no added keys
}

// Opening the store creates both tables empty. A second context on the same file does not fail. A
// path whose parent folder does not exist throws sql::SqliteError, so the constructor does not
// create folders.
TEST(TemporalStore, CreatesBothTablesEmptyAndFailsOnAMissingFolder) {
  TemporalDir dir;
  const std::string path = (dir / "t.db").string();
  TemporalContext tc{TemporalConfig{path}};
  sql::Db db(path);
  for (const char* table : {"epoch_references", "rune_references"}) {
    auto st = db.prepare(std::string("SELECT count(*) FROM ") + table);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0) << table;
  }
  TemporalContext again{TemporalConfig{path}};  // an existing store is kept
  EXPECT_THROW(TemporalContext(TemporalConfig{(dir / "missing" / "t.db").string()}),
               sql::SqliteError);
}

}  // namespace
}  // namespace sg::enrich
