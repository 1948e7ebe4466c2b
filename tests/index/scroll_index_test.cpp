#include "index/scroll_index.h"

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "index/scroll_lookup.h"
#include "util/sqlite.h"

namespace sg::index {
namespace {

using testing::TempRoot;
using testing::set_mtime;
namespace fs = std::filesystem;

std::string text_of(ScrollIndex& idx, const std::string& id) {
  auto c = idx.get_by_id(id);
  return c ? c->text : "<missing>";
}

std::string id_of(const fs::path& p) { return fs::weakly_canonical(p).string(); }

long long count(const std::string& db, const char* sql) {
  sql::Db con(db);
  auto st = con.prepare(sql);
  st.step();
  return st.int64(0);
}

// ---- text helpers ---------------------------------------------------------------------

TEST(ScrollText, TitleLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# The Pond\nbody", "The Pond"},
      {"\n  \n### Deep   heading  \n", "Deep   heading"},
      {"plain first line\n# later", "plain first line"},
      {"#\u00a0Rune 1", "Rune 1"},          // whitespace after the hashes includes U+00A0
      {"\xEF\xBB\xBF# Marked", "\xEF\xBB\xBF# Marked"},  // a byte-order mark is not "#"
      {"", ""},
      {"  \n\t\n", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(title_line(body), want) << body;
}

TEST(ScrollText, SeriesSuffixAndLineEnds) {
  EXPECT_EQ(series_of_name("RIVO_L025.md"), "RIVO_L");
  EXPECT_EQ(series_of_name("RIVO_QA127.md"), "RIVO_QA");
  EXPECT_EQ(series_of_name("rivo_l025.md"), "");
  EXPECT_EQ(series_of_name("RIVO_.md"), "");
  EXPECT_EQ(series_of_name("NOTES.md"), "");

  EXPECT_TRUE(has_scroll_suffix("a.MD"));
  EXPECT_TRUE(has_scroll_suffix("a.Markdown"));
  EXPECT_TRUE(has_scroll_suffix("a.txt"));
  EXPECT_FALSE(has_scroll_suffix("a.json"));
  EXPECT_FALSE(has_scroll_suffix("md"));

  EXPECT_EQ(normalize_scroll_text("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(normalize_scroll_text("ok\xff\xfe!"), "ok!");
}

// ---- full-text loads ------------------------------------------------------------------

TEST(ScrollIndexFts, FreshIndexStatsCreateTheFile) {
  TempRoot root;
  ScrollIndex idx(root.db());
  ASSERT_TRUE(idx.fts());
  Json s = idx.index_stats();
  EXPECT_EQ(json::dump(s), "{\"fts\": true, \"db\": \"" + root.db() +
                               "\", \"docs\": 0, \"indexing\": false, \"last\": {\"added\": 0, "
                               "\"skipped\": 0, \"failed\": 0, \"considered\": 0, "
                               "\"duration_sec\": 0.0, \"root\": null, \"pattern\": null, "
                               "\"fts\": null}}");
  EXPECT_TRUE(fs::exists(root.db()));
}

TEST(ScrollIndexFts, LoadsRecordsAndPrintsSummary) {
  TempRoot root;
  auto a = root.write("RIVO_L025.md", "\n# Who shaped Rivo\r\nFenwarden set the Stillglass.\r\n");
  root.write("sub/deeper/RIVO_QA127.md", "Question line\nanswer");
  root.write("notes.json", "{}");
  root.write("RIVO_F001.txt", "txt scroll");
  set_mtime(a, 1700000000, 250000000);

  ScrollIndex idx(root.db());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 2);  // "*.md" only
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INDEX][SUMMARY] base=" + root.scrolls() +
                     " pattern=*.md added=2 skipped=0 failed=0 considered=2 duration="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("📚 Current index docs_total=2\n"), std::string::npos) << out;

  auto c = idx.get_by_id(id_of(a));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Who shaped Rivo");
  EXPECT_EQ(c->series, "RIVO_L");
  EXPECT_DOUBLE_EQ(c->ts, 1700000000.25);
  EXPECT_FALSE(c->epoch);
  EXPECT_TRUE(c->symbols.empty());
  EXPECT_EQ(c->text, "\n# Who shaped Rivo\nFenwarden set the Stillglass.\n");
  EXPECT_FALSE(c->bm25);

  LoadStats s = idx.last_stats();
  EXPECT_EQ(s.added, 2);
  EXPECT_EQ(s.considered, 2);
  EXPECT_EQ(s.root, root.scrolls());
  EXPECT_EQ(s.pattern, "*.md");
  EXPECT_EQ(s.fts, true);

  // The wide pattern sees every file: other suffixes are considered and skipped.
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), 1);  // the .txt scroll
  s = idx.last_stats();
  EXPECT_EQ(s.considered, 4);
  EXPECT_EQ(s.skipped, 3);  // two unchanged, one .json
  EXPECT_EQ(idx.index_stats()["docs"], 3);
}

TEST(ScrollIndexFts, UnchangedFileIsNotReadAndTouchedFileIsReplaced) {
  TempRoot root;
  auto p = root.write("RIVO_L110.md", "# Leaf\nfirst lotus text");
  set_mtime(p, 1700000000, 123456789);
  ScrollIndex idx(root.db());
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);

  // New content under the very same modification time: a load that read it would see it.
  root.write("RIVO_L110.md", "# Leaf\nsecond ember text");
  set_mtime(p, 1700000000, 123456789);
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 0);
  EXPECT_EQ(idx.last_stats().skipped, 1);
  EXPECT_EQ(idx.last_stats().failed, 0);
  EXPECT_EQ(text_of(idx, id_of(p)), "# Leaf\nfirst lotus text");

  // Touching it makes the next load read and replace it; the old full-text row goes too.
  set_mtime(p, 1700000500);
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  EXPECT_EQ(text_of(idx, id_of(p)), "# Leaf\nsecond ember text");
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM docs"), 1);
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM docs_fts"), 1);
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM title_docs"), 1);  // not one per version
  EXPECT_TRUE(idx.fts_search({"lotus"}, 10).empty());
  EXPECT_EQ(idx.fts_search({"ember"}, 10).size(), 1u);

  // The index outlives the connection and the process object.
  idx.close_db();
  ScrollIndex again(root.db());
  EXPECT_EQ(again.load_index_from_folder(root.scrolls()), 0);
  EXPECT_EQ(again.last_stats().skipped, 1);
}

TEST(ScrollIndexFts, ALoadThatWritesLeavesOneFullTextSegmentAndAWatchPassDoesNotMerge) {
  // A search seeks every segment once per term: many segments make long questions slow.
  TempRoot root;
  for (int i = 0; i < 40; ++i)
    root.write("RIVO_L" + std::to_string(100 + i) + ".md", "# Scroll\nlotus word" + std::to_string(i));
  ScrollIndex idx(root.db());
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 40);
  const char* segments = "SELECT count(DISTINCT segid) FROM docs_fts_idx";
  EXPECT_EQ(count(root.db(), segments), 1);
  EXPECT_EQ(idx.fts_search({"lotus"}, 100).size(), 40u);

  root.write("RIVO_L200.md", "# Late\nlotus again");
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  EXPECT_EQ(count(root.db(), segments), 1);
  EXPECT_EQ(idx.fts_search({"lotus"}, 100).size(), 41u);

  // A watch pass that writes one scroll leaves its segment to the table's automerge: a full
  // merge would rewrite the whole index for it.
  ::testing::internal::CaptureStdout();
  root.write("RIVO_L201.md", "# Later\nlotus once more");
  ASSERT_EQ(idx.follow_folder(root.scrolls(), "**/*")->updated, 1);
  EXPECT_GT(count(root.db(), segments), 1);
  EXPECT_EQ(idx.fts_search({"lotus"}, 100).size(), 42u);
  root.write("RIVO_L202.md", "# Last\nlotus");
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(root.db(), segments), 1);
}

TEST(ScrollIndexFts, MissingTitleLinksNamesAndTitleRowsAreFoundAndRepaired) {
  // More documents than one batch of links, each with its own title.
  TempRoot root;
  const int n = 300;
  for (int i = 0; i < n; ++i)
    root.write("RIVO_L" + std::to_string(1000 + i) + ".md", "# Title " + std::to_string(i) + "\nlotus");
  {
    ScrollIndex idx(root.db());
    ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), n);
  }
  const auto links_are_whole = [&] {
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM doc_names JOIN docs ON docs.rowid = doc"), n);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM title_docs"), n);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles"), n);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles_fts WHERE titles_fts MATCH 'title'"), n);
    sql::Db(root.db()).exec("INSERT INTO titles_fts(titles_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_EQ(count(root.db(),
                    "SELECT count(*) FROM docs d JOIN doc_names n ON n.doc = d.rowid "
                    "JOIN title_docs t ON t.doc = d.rowid JOIN titles s ON s.id = t.title_id "
                    "WHERE s.title = d.title"),
              n);
  };
  links_are_whole();

  // An older version's file: documents without links, beside as many stray name rows, so that
  // counting rows cannot tell; and what a load stopped before a batch's commit leaves: titles
  // without their full-text rows.
  {
    sql::Db con(root.db());
    con.exec(
        "INSERT INTO doc_names (doc, name) SELECT doc + 1000000, 'stray' FROM doc_names WHERE doc % 3 = 0;"
        "DELETE FROM doc_names WHERE doc % 3 = 0 AND doc < 1000000; DELETE FROM title_docs WHERE doc % 3 = 0;"
        "INSERT INTO titles_fts (titles_fts, rowid, title) SELECT 'delete', id, title FROM titles WHERE id % 5 = 0;");
    ASSERT_EQ(count(root.db(), "SELECT count(*) FROM docs"), count(root.db(), "SELECT count(*) FROM doc_names"));
  }
  ScrollIndex idx(root.db());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 0);  // every file unchanged
  ::testing::internal::GetCapturedStdout();
  links_are_whole();
  const auto pinned = idx.resolve_pin("RIVO_L1002");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->title, "Title 2");
}

TEST(ScrollIndexFts, NestedScrollFolderIdIsFolded) {
  TempRoot root;
  auto p = root.write("lore-scrolls/RIVO_L001.md", "nested");
  ScrollIndex idx(root.db());
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  const std::string folded = (fs::weakly_canonical(root.path()) / "lore-scrolls/RIVO_L001.md").string();
  EXPECT_TRUE(idx.get_by_id(folded));
  EXPECT_FALSE(idx.get_by_id(id_of(p)));
}

TEST(ScrollIndexFts, BadInputNeverBreaksALoad) {
  TempRoot root;
  root.write("empty.md", "");
  std::string binary(4096, '\0');
  std::mt19937 rng(7);
  for (auto& ch : binary) ch = static_cast<char>(rng());
  root.write("binary.md", binary);
  root.write("huge.md", "# Huge\n" + std::string(6 * 1024 * 1024, 'x') + " lotus");
  // A link out of the folder: never read (an unreadable file fails: AnUnreadableSubfolder...).
  fs::create_symlink("/proc/self/mem", root.path() / "lore-scrolls" / "unreadable.md");
  // A loop and a link to a folder outside: neither is followed.
  fs::create_symlink(".", root.path() / "lore-scrolls" / "loop");
  fs::create_directories(root.path() / "outside");
  std::ofstream(root.path() / "outside" / "RIVO_L999.md") << "outside";
  fs::create_symlink(root.path() / "outside", root.path() / "lore-scrolls" / "away");
  root.write("RIVO_L001.md", "# Fine\nlotus");

  ScrollIndex idx(root.db());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), 4);
  ::testing::internal::GetCapturedStdout();
  LoadStats s = idx.last_stats();
  EXPECT_EQ(s.considered, 5);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.skipped, 1);

  auto empty = idx.get_by_id(id_of(root.path() / "lore-scrolls/empty.md"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->title, "");
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(idx.fts_search({"lotus"}, 10).size(), 2u);

  // A pattern that climbs out of the folder finds nothing.
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "../*"), 0);
  EXPECT_EQ(idx.last_stats().considered, 0);
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "../outside/*.md"), 0);
  // A missing folder is an empty load.
  EXPECT_EQ(idx.load_index_from_folder((root.path() / "nope").string()), 0);
}

TEST(ScrollIndexFts, SecondLoadWhileBusyReturnsAtOnce) {
  TempRoot root;
  root.write("RIVO_L001.md", "one");
  ScrollIndex idx(root.db());
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), 1);
  root.write("RIVO_L002.md", "two");

  testing::LoadGate gate;
  idx.set_document_hook(gate.hook());
  long long first = -1;
  std::thread t([&] { first = idx.load_index_from_folder(root.scrolls()); });
  EXPECT_TRUE(gate.wait_until_held());
  EXPECT_TRUE(idx.indexing());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INDEX] already running; skip"), std::string::npos) << err;
  EXPECT_EQ(idx.last_stats().added, 1);  // the first load's statistics stay
  EXPECT_EQ(idx.last_stats().skipped, 0);

  gate.open();
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(idx.indexing());
  EXPECT_EQ(idx.last_stats().skipped, 1);
}

TEST(ScrollIndexFts, ShutDownEndsARunningLoadWithoutWaitingForIt) {
  TempRoot root;
  for (int i = 0; i < 20; ++i) root.write("RIVO_L" + std::to_string(100 + i) + ".md", "scroll");
  ScrollIndex idx(root.db());
  testing::LoadGate gate;
  idx.set_document_hook(gate.hook());
  long long added = -1;
  std::thread load([&] { added = idx.load_index_from_folder(root.scrolls()); });
  EXPECT_TRUE(gate.wait_until_held());
  idx.shut_down();  // returns while the load still holds the index
  EXPECT_TRUE(idx.indexing());
  gate.open();
  load.join();
  EXPECT_EQ(added, 0);  // the stop came before its first document
  EXPECT_FALSE(idx.indexing());
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls()), 0);  // and no load starts after it
  EXPECT_EQ(idx.last_stats().considered, 0);
}

// ---- reading beside a load ------------------------------------------------------------

// Runs `fn` on its own thread and answers whether it finished while the load stays held; a
// read that waited for the load would only finish once the gate opens.
template <class Fn>
bool finishes_while_held(testing::LoadGate& gate, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) gate.open();
  done.get();
  return in_time;
}

TEST(ScrollIndexFts, ReadsAnswerWhileALoadIsHeldBetweenDocuments) {
  TempRoot root;
  for (int i = 0; i < 40; ++i) root.write("RIVO_L" + std::to_string(100 + i) + ".md", "# L\nlotus");
  ScrollIndex idx(root.db());
  testing::LoadGate gate;
  idx.set_document_hook(gate.hook(11));  // ten documents written and committed
  std::thread load([&] { idx.load_index_from_folder(root.scrolls()); });
  ASSERT_TRUE(gate.wait_until_held());

  std::vector<Candidate> hits;
  Json stats;
  std::optional<Candidate> one;
  EXPECT_TRUE(finishes_while_held(gate, [&] {
    hits = idx.fts_search({"lotus"}, 100);
    stats = idx.index_stats();
    one = hits.empty() ? std::nullopt : idx.get_by_id(hits[0].id);
  }));
  EXPECT_EQ(hits.size(), 10u);
  EXPECT_EQ(stats["docs"], 10);
  EXPECT_EQ(stats["indexing"], true);
  EXPECT_TRUE(one);

  gate.open();
  load.join();
  EXPECT_EQ(idx.fts_search({"lotus"}, 100).size(), 40u);
}

TEST(ScrollIndexFts, NoReaderSeesAHalfWrittenDocument) {
  TempRoot root;
  constexpr int kDocs = 12;
  auto rows_of = [&](int gen) {
    Json rows = Json::array();
    for (int i = 0; i < kDocs; ++i) {
      const std::string g = std::to_string(gen);
      rows.push_back(Json{{"id", "d" + std::to_string(i)},
                          {"title", "gen " + g},
                          {"text", "lotus gen" + g + " " + std::string(static_cast<size_t>(i), 'x')}});
    }
    return rows;
  };
  ScrollIndex idx(root.db());
  idx.set_index(rows_of(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int gen = 1; gen <= 60; ++gen) idx.set_index(rows_of(gen));
    done = true;
  });
  int reads = 0;
  int broken = 0;
  while (!done || reads < 20) {
    ++reads;
    auto hits = idx.fts_search({"lotus"}, 100);
    std::set<std::string> ids;
    for (const auto& c : hits) {
      ids.insert(c.id);
      // The text and the title of one document come from the same write.
      const std::string gen = c.title.substr(4);
      if (c.text.rfind("lotus gen" + gen + " ", 0) != 0) ++broken;
    }
    // A replaced document is never missing, nor there twice.
    if (hits.size() != kDocs || ids.size() != kDocs) ++broken;
  }
  writer.join();
  EXPECT_EQ(broken, 0) << "over " << reads << " searches";
}

// ---- candidate cache ------------------------------------------------------------------

TEST(ScrollIndexFts, EveryCommitDropsTheCandidateCache) {
  TempRoot root;
  ScrollIndex idx(root.db());
  idx.set_index(Json::parse(R"([{"id": "a", "text": "lotus one"}])"));
  EXPECT_EQ(idx.fts_ranking({"lotus"}, 10)->size(), 1u);
  EXPECT_EQ(idx.fts_ranking({"lotus"}, 10)->size(), 1u);
  EXPECT_EQ(idx.cached_lists(), 1u);

  // A commit through this index: the next search reads the new document.
  idx.set_index(Json::parse(R"([{"id": "b", "text": "lotus two"}])"));
  EXPECT_EQ(idx.cached_lists(), 0u);
  EXPECT_EQ(idx.fts_ranking({"lotus"}, 10)->size(), 2u);

  // A commit through another connection to the file, as another process would make.
  ScrollIndex other(root.db());
  root.write("RIVO_L001.md", "lotus three");
  ASSERT_EQ(other.load_index_from_folder(root.scrolls()), 1);
  EXPECT_EQ(idx.fts_ranking({"lotus"}, 10)->size(), 3u);

  // Off: nothing is kept.
  ScrollIndex uncached(root.db(), ScrollIndex::fts5_probe, 0);
  EXPECT_EQ(uncached.fts_ranking({"lotus"}, 10)->size(), 3u);
  EXPECT_EQ(uncached.cached_lists(), 0u);
}

TEST(ScrollIndexFts, SetIndexKeepsOtherDocuments) {
  TempRoot root;
  ScrollIndex idx(root.db());
  Json rows = Json::parse(R"([
    {"id": " a/RIVO_QA001.md ", "text": "# Alpha\nbody", "ts": 5, "epoch": "E2", "symbols": ["🍃"]},
    {"id": "", "text": "no id here"},
    {"id": "blank", "text": "   "},
    {"id": "x", "text": "explicit", "title": "T", "series": "rivo_f"}
  ])");
  EXPECT_EQ(idx.set_index(rows), 3);
  auto a = idx.get_by_id("a/RIVO_QA001.md");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "Alpha");
  EXPECT_EQ(a->series, "RIVO_QA");
  EXPECT_EQ(a->epoch, "E2");
  EXPECT_EQ(a->symbols, std::vector<std::string>{"🍃"});
  EXPECT_TRUE(idx.get_by_id("doc-2"));
  EXPECT_EQ(idx.get_by_id("x")->series, "RIVO_F");
  EXPECT_FALSE(idx.get_by_id("blank"));

  EXPECT_EQ(idx.set_index(Json::parse(R"([{"id": "y", "text": "more"}])")), 1);
  EXPECT_EQ(idx.index_stats()["docs"], 4);
  EXPECT_EQ(json::dump(idx.last_stats().to_json()),
            "{\"added\": 1, \"skipped\": 0, \"failed\": 0, \"considered\": 1, "
            "\"duration_sec\": 0.0, \"root\": null, \"pattern\": null, \"fts\": true}");
}

// ---- memory mode ----------------------------------------------------------------------

TEST(ScrollIndexMemory, ProbeFailureSelectsMemoryMode) {
  TempRoot root;
  root.write("RIVO_L025.md", "# Creation\nFenwarden");
  root.write("empty.md", "");
  root.write("notes.json", "{}");
  root.write("lore-scrolls/RIVO_L001.md", "nested");
  ScrollIndex idx(root.db(), [] { return false; });
  ASSERT_FALSE(idx.fts());

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), 2);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INDEX][SUMMARY][FALLBACK] added=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INDEX][SUMMARY][FALLBACK] base=" + root.scrolls() +
                     " pattern=**/* added=2 considered=4\n"),
            std::string::npos)
      << out;

  Json s = idx.index_stats();
  EXPECT_EQ(s["fts"], false);
  EXPECT_EQ(s["docs"], 2);
  EXPECT_EQ(json::dump(s["last"]),
            "{\"added\": 2, \"skipped\": 0, \"failed\": 0, \"considered\": 2, "
            "\"duration_sec\": 0.0, \"root\": null, \"pattern\": null, \"fts\": false}");
  EXPECT_FALSE(fs::exists(root.db()));  // nothing on disk in memory mode

  // No id folding in memory mode; lookups and full-text search are absent.
  auto hits = idx.fallback_search({"nested"}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id_of(root.path() / "lore-scrolls/lore-scrolls/RIVO_L001.md"));
  EXPECT_FALSE(idx.get_by_id(hits[0].id));
  EXPECT_TRUE(idx.fts_search({"nested"}, 10).empty());
}

TEST(ScrollIndexMemory, SearchCountsTermsAndReplacesWholeIndex) {
  ScrollIndex idx("unused.db", [] { return false; });
  EXPECT_EQ(idx.set_index(Json::parse(R"([
    {"id": "one", "text": "pond pond lotus"},
    {"id": "two", "text": "lotus"},
    {"id": "three", "text": "pond lotus pond lotus"},
    {"id": "four", "text": "nothing here"}
  ])")),
            4);
  auto hits = idx.fallback_search({"pond", "lotus"}, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "three");
  EXPECT_EQ(hits[1].id, "one");
  EXPECT_EQ(hits[2].id, "two");
  EXPECT_EQ(idx.fallback_search({}, 2).size(), 2u);  // no term: the first k, unscored
  EXPECT_EQ(idx.fallback_search({"pond", "lotus"}, 0).size(), 0u);

  EXPECT_EQ(idx.set_index(Json::parse(R"([{"id": "five", "text": "ember"}])")), 1);
  EXPECT_EQ(idx.memory_size(), 1u);
  EXPECT_TRUE(idx.fallback_search({"lotus"}, 10).empty());
}

TEST(ScrollIndexMemory, SearchesKeepTheIndexTheyBeganWithWhileItIsReplaced) {
  ScrollIndex idx("unused.db", [] { return false; });
  const Json three = Json::parse(R"([{"id": "a1", "text": "lotus"}, {"id": "a2", "text": "lotus"},
                                     {"id": "a3", "text": "lotus"}])");
  const Json one = Json::parse(R"([{"id": "b1", "text": "lotus lotus"}])");
  idx.set_index(three);
  std::atomic<bool> done{false};
  ::testing::internal::CaptureStdout();  // every replacement prints its summary
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) idx.set_index(i % 2 ? three : one);
    done = true;
  });
  int mixed = 0;
  while (!done) {
    auto hits = idx.fallback_search({"lotus"}, 10);
    const bool whole_three = hits.size() == 3 && hits[0].id[0] == 'a' && hits[2].id[0] == 'a';
    const bool whole_one = hits.size() == 1 && hits[0].id == "b1";
    if (!whole_three && !whole_one) ++mixed;
  }
  writer.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(mixed, 0);
}

// ---- following a folder --------------------------------------------------------------

// The ids of the memory index or of the documents table, sorted.
std::set<std::string> follow_ids(ScrollIndex& idx, const TempRoot& root) {
  std::set<std::string> out;
  if (!idx.fts()) {
    for (const auto& d : *idx.memory_snapshot()) out.insert(d.id);
    return out;
  }
  sql::Db con(root.db());
  auto st = con.prepare("SELECT id FROM docs");
  while (st.step()) out.insert(st.text(0));
  return out;
}

TEST(ScrollIndexFollow, RemovesExactlyTheScrollsWhoseFilesAreGone) {
  for (const bool fts : {true, false}) {
    SCOPED_TRACE(fts ? "full-text" : "memory");
    TempRoot root;
    const auto kept = root.write("RIVO_L001.md", "# Shared\nthe lantern by the pond");
    const auto twin = root.write("deep/RIVO_L002.md", "# Shared\nthe lantern again");
    const auto lone = root.write("deep/RIVO_L003.txt", "# Quillback Vow\nquillback ember");
    ScrollIndex idx(root.db(), fts ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; });
    ::testing::internal::CaptureStdout();
    auto first = idx.follow_folder(root.scrolls(), "**/*");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->updated, 3);
    EXPECT_EQ(first->removed, 0);
    EXPECT_TRUE(first->complete);
    if (fts) {
      ASSERT_EQ(idx.fts_ranking({"quillback"}, 10)->size(), 1u);  // now in the cache
    }

    fs::remove(twin);
    fs::remove(lone);
    auto second = idx.follow_folder(root.scrolls(), "**/*");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->updated, fts ? 0 : 1);  // memory mode rebuilds the list on every load
    EXPECT_EQ(second->removed, 2);
    EXPECT_EQ(follow_ids(idx, root), std::set<std::string>{id_of(kept)});
    if (!fts) continue;
    // Every row of the removed documents went with them; the title still borne by the kept
    // scroll stays, the other one goes, full-text twin included.
    EXPECT_TRUE(idx.fts_ranking({"quillback"}, 10)->empty());  // not served from the cache
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM docs_fts"), 1);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM title_docs"), 1);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM doc_names"), 1);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles"), 1);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles_fts WHERE titles_fts MATCH 'quillback'"), 0);
    EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles_fts WHERE titles_fts MATCH 'shared'"), 1);
  }
}

TEST(ScrollIndexFollow, APlainLoadNeverRemovesAndAnUnreadableFolderRemovesNothing) {
  TempRoot root;
  const auto a = root.write("RIVO_L001.md", "# One\nfirst");
  ScrollIndex idx(root.db());
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), 1);
  fs::remove(a);
  EXPECT_EQ(idx.load_index_from_folder(root.scrolls(), "**/*"), 0);  // the /reindex rule
  EXPECT_EQ(follow_ids(idx, root).size(), 1u);

  // A folder that cannot be read (gone, unmounted) does not empty the index.
  auto gone = idx.follow_folder(root.scrolls() + "/missing", "**/*");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->complete);
  EXPECT_EQ(gone->removed, 0);
  EXPECT_EQ(follow_ids(idx, root).size(), 1u);

  // Nor does a folder made again under the path once the watch lost the one it had (the new
  // one may even have the old one's inode): that pass leaves the index as it was.
  fs::remove_all(root.scrolls());
  root.write("RIVO_L002.md", "# Two\nsecond");
  auto stale = idx.follow_folder(root.scrolls(), "**/*", [] { return false; });
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->complete);
  EXPECT_EQ(stale->removed, 0);
  EXPECT_EQ(follow_ids(idx, root), std::set<std::string>{id_of(a)});
}

TEST(ScrollIndexFollow, AnUnreadableSubfolderKeepsOnlyItsOwnScrolls) {
  // As a mount's root-only lost+found: the walk passes over it, so its scrolls were not seen,
  // while removals everywhere else go on.
  for (const bool fts : {true, false}) {
    SCOPED_TRACE(fts ? "full-text" : "memory");
    TempRoot root;
    const auto kept = root.write("RIVO_L001.md", "# One\nfirst");
    const auto locked = root.write("locked/deeper/RIVO_L002.md", "# Two\nsecond");
    const auto gone = root.write("gone/RIVO_L003.md", "# Three\nthird");
    const auto gone_too = root.write("RIVO_L004.md", "# Four\nfourth");
    const auto unreadable = root.write("RIVO_L005.md", "# Five\nfifth");
    fs::permissions(unreadable, fs::perms::none);
    ::testing::internal::CaptureStdout();
    const std::string wrong = testing::as_unprivileged(root.path(), [&]() -> std::string {
      std::string out;
      const auto want = [&](bool ok, const std::string& what) {
        if (!ok) out += what + "\n";
      };
      ScrollIndex idx(root.db(), fts ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; });
      const auto first = idx.follow_folder(root.scrolls(), "**/*");
      want(first && first->updated == 4, "the first pass loads the four readable scrolls");
      if (fts) want(idx.last_stats().failed == 1, "the unreadable file fails");
      fs::permissions(fs::path(root.scrolls()) / "locked", fs::perms::none);
      fs::remove(gone);
      fs::remove(gone_too);
      const auto second = idx.follow_folder(root.scrolls(), "**/*");
      fs::permissions(fs::path(root.scrolls()) / "locked", fs::perms::owner_all);
      want(second && second->complete, "the pass is whole but for the locked folder");
      want(second && second->removed == 2, "the two deleted scrolls are removed");
      want(follow_ids(idx, root) == std::set<std::string>{id_of(kept), id_of(locked)},
           "the locked folder's scroll stays");
      return out;
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong, "");
  }
}

// ---- links ---------------------------------------------------------------------------

// A folder holding links out of it (relative, absolute, chained through a link inside), a link
// to a scroll inside, a link inside whose target is no scroll, and links to folders in and out.
struct LinkedFolder {
  explicit LinkedFolder(const TempRoot& root) {
    const fs::path top = root.path();
    std::ofstream(top / ".env") << "MODEL_KEY=sk-secret-lantern\n";
    fs::create_directories(top / "outside");
    std::ofstream(top / "outside/RIVO_L900.md") << "# Outside\nsk-secret-lantern\n";
    target = root.write("RIVO_L001.md", "# Inside\nthe pond");
    root.write("notes.json", "{}");
    leaks = {root.link("LEAK_ENV.md", "../.env"),
             root.link("RIVO_L902.md", (top / "outside/RIVO_L900.md").string()),
             root.link("sub/hop.md", "../../outside/RIVO_L900.md"),
             root.link("CHAIN.md", "sub/hop.md")};
    root.link("RIVO_QA007.md", "RIVO_L001.md");
    root.link("data.md", "notes.json");
    root.link("away", "../outside");
    root.link("here", "sub");
    env_id = id_of(top / ".env");
  }
  fs::path target;
  std::vector<fs::path> leaks;
  std::string env_id;
};

TEST(ScrollIndexLinks, OnlyScrollsInsideTheFolderAreLoadedAndLinksOutAreNeverRead) {
  struct Case {
    const char* how;
    bool fts;
    bool follow;
    const char* pattern;
  };
  const Case cases[] = {
      {"start-up load", true, false, "*.md"},   {"reindex", true, false, "**/*"},
      {"watch pass", true, true, "**/*"},       {"memory load", false, false, "**/*"},
      {"memory watch pass", false, true, "**/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempRoot root;
    const LinkedFolder folder(root);
    ScrollIndex idx(root.db(), c.fts ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; });
    // What an older version stored from the leaking link: gone after the load.
    if (c.fts) idx.set_index(Json::array({Json{{"id", folder.env_id}, {"text", "MODEL_KEY=sk-secret-lantern"}}}));
    ::testing::internal::CaptureStdout();
    if (c.follow) ASSERT_TRUE(idx.follow_folder(root.scrolls(), c.pattern));
    else idx.load_index_from_folder(root.scrolls(), c.pattern);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // One document for the scroll and the link to it, named and in a series after the target.
    EXPECT_EQ(follow_ids(idx, root), std::set<std::string>{id_of(folder.target)});
    if (c.fts) {
      EXPECT_EQ(idx.get_by_id(id_of(folder.target))->series, "RIVO_L");
      EXPECT_TRUE(idx.fts_search({"sk", "secret", "model_key"}, 10).empty());
      // The links out, the second sight of the scroll, and with "**/*" the two files that
      // are no scrolls.
      EXPECT_EQ(idx.last_stats().skipped, static_cast<long long>(folder.leaks.size()) + 1 +
                                              (std::string(c.pattern) == "**/*" ? 2 : 0));
    } else {
      EXPECT_EQ(idx.memory_size(), 1u);
    }
    size_t skips = 0;
    for (size_t at = 0; (at = out.find(R"({"evt": "index.skip")", at)) != std::string::npos; ++at) ++skips;
    EXPECT_EQ(skips, folder.leaks.size()) << out;
    for (const auto& link : folder.leaks)
      EXPECT_NE(out.find(R"({"evt": "index.skip", "path": ")" + link.string() +
                         R"(", "reason": "the link leads outside the scroll folder"})"),
                std::string::npos)
          << link << "\n" << out;
  }
}

// ---- name and title rows ----------------------------------------------------------------

TEST(ScrollIndexFts, AReplacedScrollKeepsItsNameThroughoutALoadAndDropsItsOldTitle) {
  TempRoot root;
  constexpr int n = 4;
  const auto name = [](int i) { return "RIVO_L10" + std::to_string(i); };
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) files.push_back(root.write(name(i) + ".md", "# Old Heron " + std::to_string(i) + "\nfirst"));
  root.write("RIVO_L200.md", "# Old Heron 0\nthe same title as the first");
  ScrollIndex idx(root.db());
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(idx.load_index_from_folder(root.scrolls()), n + 1);
  for (int i = 0; i < n; ++i) {
    root.write(name(i) + ".md", "# New Lantern " + std::to_string(i) + "\nsecond");
    set_mtime(files[i], 1800000000 + i);
  }

  // Held before the last of the rewritten files: the others were replaced.
  testing::LoadGate gate;
  idx.set_document_hook(gate.hook(n));
  std::thread load([&] { idx.load_index_from_folder(root.scrolls()); });
  ASSERT_TRUE(gate.wait_until_held());
  int replaced = 0;
  ScrollLookup::run(idx, [&](ScrollLookup& lookup) {
    for (int i = 0; i < n; ++i) {
      const auto found = lookup.by_name(name(i));
      ASSERT_TRUE(found) << name(i);
      replaced += found->text == "# New Lantern " + std::to_string(i) + "\nsecond";
    }
  });
  EXPECT_GE(replaced, 2);  // held before the fourth of five files, one of them unchanged
  gate.open();
  load.join();
  ::testing::internal::GetCapturedStdout();

  // Every old title but the one another scroll still bears is gone, full-text row included.
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles"), n + 1);
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles WHERE title LIKE 'Old Heron%'"), 1);
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles_fts WHERE titles_fts MATCH 'heron'"), 1);
  EXPECT_EQ(count(root.db(), "SELECT count(*) FROM titles_fts WHERE titles_fts MATCH 'lantern'"), n);
  sql::Db(root.db()).exec("INSERT INTO titles_fts(titles_fts, rank) VALUES('integrity-check', 1)");
  ScrollLookup::run(idx, [&](ScrollLookup& lookup) {
    EXPECT_EQ(lookup.title_matches({"heron"}, 10, {}).size(), 1u);
    EXPECT_EQ(lookup.title_matches({"lantern"}, 10, {}).size(), static_cast<size_t>(n));
  });
}

}  // namespace
}  // namespace sg::index
