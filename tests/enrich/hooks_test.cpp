// The experimental hooks, their switches, and the scroll connector over a real index file.
#include "enrich/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "enrich/scroll_connector.h"
#include "enrich/symbol_resonator.h"
#include "index/scroll_index.h"
#include "support/env_guard.h"
#include "util/sqlite.h"

namespace sg::enrich {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder under the system temp directory, named after the running test
// and the process id, so that different tests and parallel test processes never share files.
class TempDir {
 public:
  TempDir() {
    // current_test_info is null when no test body is running, as in a suite setup, so the folder
    // name falls back to "suite".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("sg-hooks-" + std::string(info ? info->name() : "suite") +
                                         "-" + std::to_string(::getpid()));
    // A folder left behind by an earlier run with the same test name and pid is cleared first, so
    // every test starts with an empty folder.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports a failure instead of throwing, so the
    // destructor cannot throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Builds one retrieved chunk; the default text carries a single 🌊, so the symbol hook has
// something to count.
Json chunk(const std::string& doc_id, const std::string& text = "🌊 flow") {
  return Json{{"doc_id", doc_id}, {"text", text}};
}

// The cases show that surrounding whitespace is trimmed and letter case is ignored, while "y" and
// "yes please" stay off, so the whole trimmed value must match a truth word; an unset variable is
// off.
TEST(HookSwitch, TruthWordsAreTrimmedAndCaseFree) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{"1", true},  {"true", true}, {"TRUE", true}, {" yes\t", true},
                        {"On", true}, {"y", false},   {"0", false},   {"", false},
                        {"off", false}, {"yes please", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // A new guard is built for each case, with std::nullopt standing for an unset variable, so
    // each check sees only its own value.
    sgtest::EnvVar v("SG_TEST_HOOK_SWITCH", c.value);
    EXPECT_EQ(hook_switch("SG_TEST_HOOK_SWITCH"), c.on) << c.value.value_or("<unset>");
  }
}

// The process-wide symbol component, with its store in a temporary folder.
class HookTest : public ::testing::Test {
 protected:
  // Runs once before the HookTest tests. The folder is held on the heap because it must outlive
  // each single test. The installed settings put the symbol store inside that folder and point the
  // meaning map at a file that is never written, so the built-in meanings apply.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    EnhancedConfig cfg;
    cfg.SYMBOL_DB_PATH = dir_->path("symbols.db");
    cfg.SYMBOL_MAP_PATH = dir_->path("no-map.json");
    install_settings(CoreSettings{}, cfg);
    ::setenv("RETRIEVER_DB", dir_->path("index.db").c_str(), 1);  // the process-wide index
  }
  // Deletes the folder, and with it the store and index files, after the last HookTest test.
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};
TempDir* HookTest::dir_ = nullptr;

TEST_F(HookTest, SymbolHookRunsOnlyWithBothSwitchesOnAndChunks) {
  const Json chunks = Json::array({chunk("a.md", "🌊🌊 and 🍃")});
  struct Case {
    std::optional<std::string> experimental;
    std::optional<std::string> symbol;
    Json retrieved;
    bool sets;
  };
  // Each row gives V4_EXPERIMENTAL, SYMBOL_RESONANCE, the chunks, and whether the field is set.
  // The field appears only when both switches read as on and the chunks are a non-empty array, so
  // an empty array or a null Json leaves it out.
  const Case cases[] = {
      {"yes", std::nullopt, chunks, false},  // the settings record's default does not apply
      {"1", "y", chunks, false},
      {std::nullopt, "1", chunks, false},
      {"1", "1", Json::array(), false},
      {"1", "1", Json(), false},
      {"on", "TRUE", chunks, true},
  };
  for (const auto& c : cases) {
    sgtest::EnvVar x("V4_EXPERIMENTAL", c.experimental);
    sgtest::EnvVar s("SYMBOL_RESONANCE", c.symbol);
    // A fresh context for each case means has_extra reflects only this call.
    RunCtx ctx(Json::object(), "q");
    apply_symbol_resonance(ctx, c.retrieved);
    EXPECT_EQ(ctx.has_extra(kSymbolResonanceField), c.sets)
        << c.experimental.value_or("-") << " " << c.symbol.value_or("-");
  }
  sgtest::EnvVar x("V4_EXPERIMENTAL", "1");
  sgtest::EnvVar s("SYMBOL_RESONANCE", "1");
  RunCtx ctx(Json::object(), "q");
  apply_symbol_resonance(ctx, chunks);
  // The stored record should be the plain analysis of the chunks plus an "insights" member.
  // Building the expected value from a second analyzer with a different store path shows that the
  // record does not depend on the store.
  const Json stored = ctx.get(kSymbolResonanceField);
  Json expected = SymbolResonance(SymbolConfig{dir_->path("other.db"), 5, ""})
                      .analyze_symbol_patterns(chunks);
  // Traced from the chunk: 🌊 appears twice, so it gets the plural sentence with its first two
  // meanings. 🍃 appears once and gets its first meaning. Having two dominant symbols adds the pair
  // sentence.
  expected["insights"] = {"The 🌊 symbol appears 2 times, suggesting themes of flow, patience.",
                          "The 🍃 symbol appears, touching on gentleness.",
                          "Symbols 🌊 and 🍃 appear together, suggesting interconnected themes."};
  EXPECT_EQ(stored, expected);
}

// Only V4_EXPERIMENTAL decides here: SYMBOL_RESONANCE is unset in every case, and " On " counts as
// on after trimming.
TEST_F(HookTest, ConnectorHookFollowsV4ExperimentalAlone) {
  const Json chunks = Json::array({chunk("SYNTH://echo")});
  for (const auto& [value, sets] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"no", false}, {" On ", true}}) {
    sgtest::EnvVar x("V4_EXPERIMENTAL", value);
    sgtest::EnvVar s("SYMBOL_RESONANCE", std::nullopt);
    RunCtx ctx(Json::object(), "q");
    apply_scroll_connector(ctx, chunks);
    EXPECT_EQ(ctx.has_extra(kYouMayAlsoWantField), sets) << value.value_or("<unset>");
    // The synthetic id yields no suggestions, as in the ConnectorTest table, so the field holds an
    // empty array rather than being left out.
    if (sets) {
      EXPECT_EQ(ctx.get(kYouMayAlsoWantField), Json::array());
    }
    // With no chunks the field is never set, whatever the switch says.
    RunCtx empty(Json::object(), "q");
    apply_scroll_connector(empty, Json::array());
    EXPECT_FALSE(empty.has_extra(kYouMayAlsoWantField));
  }
}

// A small index: rows are written in this order, which is also the index order of ties.
Json rows() {
  // Each id has the /lore/NAME.md form, and its text opens with the title as a heading. The series
  // named in the reasons, such as RIVO_QA, is the part of the name before its digits.
  auto row = [](const std::string& name, const std::string& title) {
    return Json{{"id", "/lore/" + name + ".md"}, {"text", "# " + title + "\nbody"},
                {"title", title}};
  };
  return Json::array({
      row("RIVO_QA001", "The Pond Vow"),
      row("RIVO_QA002", "Notes on Ember"),
      row("RIVO_QA003", "Questions of the Ledger"),
      row("RIVO_QA004", "Stone and Water"),
      row("RIVO_L001", "Pond and Vow Keeping"),
      row("RIVO_L002", "The Vow"),
      row("RIVO_F001", "Pond water"),
      row("RIVO_F002", "Ember by the pond"),
      row("RIVO_F003", "Keeping notes on ember"),
  });
}

// Turns suggestions into "NAME.md | title | reason" lines. substr(6) drops the six characters of
// "/lore/", so every doc_id is taken to carry that prefix.
std::vector<std::string> summary(const Json& suggestions) {
  std::vector<std::string> out;
  for (const auto& s : suggestions) {
    std::string id = s["doc_id"];
    out.push_back(id.substr(6) + " | " + s["title"].get<std::string>() + " | " +
                  s["reason"].get<std::string>());
  }
  return out;
}

// Runs each connector case against both index modes. The bool parameter reaches the index through
// a callback, and the instantiation below names true FullText and false Memory.
class ConnectorTest : public ::testing::TestWithParam<bool> {
 protected:
  ConnectorTest() : index(dir.path("index.db"), [] { return GetParam(); }) {
    index.set_index(rows());
  }
  // Turns bare scroll names into /lore/NAME.md chunks and asks a new connector to search the
  // shared index.
  Json find(const Json& ids) {
    Json chunks = Json::array();
    for (const auto& id : ids) chunks.push_back(chunk("/lore/" + id.get<std::string>() + ".md"));
    return ScrollConnector(index).find_connections(chunks);
  }
  // dir is declared before index because members are built in declaration order, and the index
  // needs the folder to exist when it is built with a path inside it.
  TempDir dir;
  index::ScrollIndex index;
};

// The shared words in each reason follow their order in the retrieved titles, not in the suggested
// title, as F003's "notes, ember, keeping" shows. In the third case, F002's series contributes no
// neighbours, and F002 itself is left out.
TEST_P(ConnectorTest, SeriesNeighboursFirstThenSharedTitleWords) {
  struct Case {
    Json retrieved;
    std::vector<std::string> expected;
  };
  // First case traced: QA002, the first scroll retrieved, gives its two following series
  // neighbours. The title words notes, ember, pond and keeping then rank the rest by how many they
  // share: three for F003, two for F002, and one each for QA001 and F001. The list stops at five,
  // and the tie goes to QA001 because it comes first in index order. In the second case only two
  // neighbours are taken, so QA001 is not reached.
  const Case cases[] = {
      {Json::array({"RIVO_QA002", "RIVO_L001"}),
       {"RIVO_QA003.md | Questions of the Ledger | same series RIVO_QA",
        "RIVO_QA004.md | Stone and Water | same series RIVO_QA",
        "RIVO_F003.md | Keeping notes on ember | shares: notes, ember, keeping",
        "RIVO_F002.md | Ember by the pond | shares: ember, pond",
        "RIVO_QA001.md | The Pond Vow | shares: pond"}},
      // The last of its series takes its neighbours from before it, nearest first.
      {Json::array({"RIVO_QA004"}),
       {"RIVO_QA003.md | Questions of the Ledger | same series RIVO_QA",
        "RIVO_QA002.md | Notes on Ember | same series RIVO_QA",
        "RIVO_F001.md | Pond water | shares: water"}},
      // "Vow" is too short to count; retrieved scrolls are never suggested.
      {Json::array({"RIVO_L002", "RIVO_L001", "RIVO_F002"}),
       {"RIVO_F003.md | Keeping notes on ember | shares: keeping, ember",
        "RIVO_QA001.md | The Pond Vow | shares: pond",
        "RIVO_QA002.md | Notes on Ember | shares: ember",
        "RIVO_F001.md | Pond water | shares: pond"}},
      {Json::array({"SYNTH://echo"}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(find(c.retrieved)), c.expected) << c.retrieved.dump();
  }
}

// Both modes must give identical suggestions; the name lambda labels each instance.
INSTANTIATE_TEST_SUITE_P(BothIndexModes, ConnectorTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FullText" : "Memory"; });

// Index failures and malformed chunks yield an empty array rather than an exception. The inputs
// are a file holding text that is not SQLite, a path never written, and chunk input that is null,
// an object, a list of non-objects, or objects without a string doc_id.
TEST(Connector, BadChunksAndBrokenIndexesGiveAList) {
  TempDir dir;
  {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // index opens the file.
    std::ofstream(dir.path("garbage.db")) << "this is not a database file, not at all....";
  }
  index::ScrollIndex broken(dir.path("garbage.db"), [] { return true; });
  Json chunks = Json::array({chunk("/lore/RIVO_QA001.md")});
  EXPECT_EQ(ScrollConnector(broken).find_connections(chunks), Json::array());

  index::ScrollIndex missing(dir.path("never-loaded.db"), [] { return true; });
  EXPECT_EQ(ScrollConnector(missing).find_connections(chunks), Json::array());
  EXPECT_FALSE(fs::exists(dir.path("never-loaded.db")));  // a look-up creates nothing

  index::ScrollIndex idx(dir.path("index.db"), [] { return true; });
  idx.set_index(rows());
  const Json bad[] = {Json(), Json::object(), Json::array({1, "x", nullptr}),
                      Json::array({Json{{"doc_id", 5}}, Json{{"text", "🌊"}}})};
  for (const auto& b : bad) EXPECT_EQ(ScrollConnector(idx).find_connections(b), Json::array());
  // A stemmed title word still counts as shared in the full-text index.
  index::ScrollIndex stems(dir.path("stems.db"), [] { return true; });
  stems.set_index(Json::array({Json{{"id", "/lore/RIVO_L1.md"}, {"text", "x"}, {"title", "Ponds"}},
                               Json{{"id", "/lore/RIVO_F1.md"}, {"text", "x"}, {"title", "Pond"}}}));
  // The two scrolls belong to different series, so the only suggestion is the title match, and it
  // is reported as pond.
  EXPECT_EQ(summary(ScrollConnector(stems).find_connections(Json::array({chunk("/lore/RIVO_F1.md")}))),
            std::vector<std::string>{"RIVO_L1.md | Ponds | shares: pond"});
}

// Title words are read from the index's table of distinct titles: it must follow a document
// whose title changes, and an index file written before that table existed gets it filled.
TEST(Connector, TitleWordsFollowReplacedTitlesAndOlderIndexFiles) {
  TempDir dir;
  auto row = [](const std::string& name, const std::string& title) {
    return Json{{"id", "/lore/" + name + ".md"}, {"text", "x"}, {"title", title}};
  };
  const Json stone = Json::array({chunk("/lore/RIVO_QA004.md")});  // "Stone and Water"
  {
    index::ScrollIndex idx(dir.path("replaced.db"), [] { return true; });
    idx.set_index(rows());
    // RIVO_F001 leaves "Pond water" to a new scroll and takes a title of its own.
    idx.set_index(Json::array({row("RIVO_F001", "Stone circle"), row("RIVO_F004", "Pond water")}));
    // QA003 and QA002 still appear, so the second set_index updates rows by id instead of clearing
    // the index. F001 must now match only on stone, from its new title, and the old title "Pond
    // water" must match only F004.
    EXPECT_EQ(summary(ScrollConnector(idx).find_connections(stone)),
              (std::vector<std::string>{"RIVO_QA003.md | Questions of the Ledger | same series RIVO_QA",
                                        "RIVO_QA002.md | Notes on Ember | same series RIVO_QA",
                                        "RIVO_F001.md | Stone circle | shares: stone",
                                        "RIVO_F004.md | Pond water | shares: water"}));
  }

  const std::string path = dir.path("older.db");
  const Json ember = Json::array({chunk("/lore/RIVO_QA002.md"), chunk("/lore/RIVO_L001.md")});
  std::vector<std::string> before;
  {
    index::ScrollIndex idx(path, [] { return true; });
    idx.set_index(rows());
    before = summary(ScrollConnector(idx).find_connections(ember));
  }
  // Five results mean that title-word matches filled the list, so the comparison after the tables
  // are dropped really exercises title words.
  ASSERT_EQ(before.size(), ScrollConnector::kMaxSuggestions);
  // Dropping the three title tables leaves the file as an index written before those tables
  // existed; reopening it must fill them again to give the same list.
  sql::Db(path).exec("DROP TABLE titles; DROP TABLE titles_fts; DROP TABLE title_docs;");
  index::ScrollIndex reopened(path, [] { return true; });
  EXPECT_EQ(summary(ScrollConnector(reopened).find_connections(ember)), before);
}

}  // namespace
}  // namespace sg::enrich
