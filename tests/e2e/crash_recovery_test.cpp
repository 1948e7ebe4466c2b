// Crash recovery: the real binary is killed with SIGKILL in the middle of a cold load of a few
// thousand scrolls and in the middle of an ask load, then restarted on the same files. The
// databases must be intact, the next load must complete without duplicates, and no ledger or
// journal row may be half-written.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using sgtest::Service;
using sgtest::TempRoot;

// Runs the real binary over a working folder of generated scrolls, kills it with SIGKILL while it
// is writing, and then checks the SQLite files it leaves behind. write_scrolls builds the folder,
// count and docs_in read single numbers out of a database, poll_until waits for the moment to
// kill, and kill_hard delivers the kill and checks the exit code. Each test checks integrity right
// after the kill. It then starts a new service on the same folder and checks that this one
// finishes cleanly, without duplicate or broken rows.
constexpr int kScrolls = 3000;

void write_scrolls(const TempRoot& root, int n) {
  const char* words[] = {"lantern", "pond", "ripple", "vow", "ledger", "reed", "shore", "leaf"};
  for (int i = 0; i < n; ++i) {
    std::string body = "# Scroll " + std::to_string(i) + "\n\n";
    for (int k = 0; k < 12; ++k) {
      // Word picks rotate with the scroll and sentence numbers: scroll 1, sentence 0 takes
      // words[1], words[3], words[7], giving "The pond of Rivoland keeps the vow beside the leaf."
      body += std::string("The ") + words[(i + k) % 8] + " of Rivoland keeps the " + words[(i * 3 + k) % 8] +
              " beside the " + words[(i * 7 + k) % 8] + ". ";
    }
    // Numbering from 10000 gives every name five digits for any n up to 90000.
    root.write("lore-scrolls/RIVO_L" + std::to_string(10000 + i) + ".md", body + "\n");
  }
}

// Returns the first column of the first row as an integer, or -1 when the query yields no row;
// errors from opening or preparing propagate to the caller.
long long count(const std::string& db_path, const char* sql) {
  sg::sql::Db db(db_path);
  auto st = db.prepare(sql);
  return st.step() ? st.int64(0) : -1;
}

// Every SQLite file in the folder passes integrity_check.
void expect_databases_intact(const std::string& dir) {
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".db") continue;
    ++seen;
    sg::sql::Db db(e.path().string());
    auto st = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "ok") << e.path();
  }
  // Requiring at least one .db file keeps an empty folder from passing without checking anything.
  EXPECT_GT(seen, 0);
}

// Polls until `done` holds or the time is up.
template <class F>
bool poll_until(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Kills the service at once, as a power cut or the OOM killer would.
void kill_hard(Service& svc) {
  ::kill(svc.pid(), SIGKILL);
  // The expected code follows the convention of 128 plus the signal number, which is 137 for
  // SIGKILL.
  EXPECT_EQ(svc.stop(), 128 + SIGKILL);
}

// A database or table that cannot be read yet reads as -1, so polling can start before the service
// has created the file.
long long docs_in(const std::string& fts) {
  try {
    return count(fts, "SELECT COUNT(*) FROM docs");
  } catch (const sg::sql::SqliteError&) {
    return -1;  // not created yet
  }
}

TEST(CrashRecovery, KillDuringColdLoadThenRestartCompletesWithoutDuplicates) {
  TempRoot root;
  write_scrolls(root, kScrolls);
  const std::string fts = root / "stillglass-v4-fts.db";

  long long at_kill = 0;
  {
    Service svc(root.path());
    // Waits until at least one scroll is stored, so the kill lands after the load has begun
    // writing.
    ASSERT_TRUE(poll_until([&] { return docs_in(fts) > 0; })) << "the load never wrote a scroll";
    kill_hard(svc);
    at_kill = docs_in(fts);
  }
  // If every scroll was already stored at the kill, the restart would have nothing to recover and
  // the test would prove nothing.
  EXPECT_LT(at_kill, kScrolls) << "the load finished before the kill; nothing was interrupted";
  expect_databases_intact(root.path());

  Service svc(root.path());
  // The summary line marks the end of the load; up to five minutes are allowed for thousands of
  // scrolls.
  ASSERT_TRUE(svc.wait_for_line("[INDEX][SUMMARY]", std::chrono::seconds(300)));
  EXPECT_EQ(count(fts, "SELECT COUNT(*) FROM docs"), kScrolls);
  // The total and the distinct ids both equal kScrolls, so the restarted load neither lost nor
  // repeated a scroll.
  EXPECT_EQ(count(fts, "SELECT COUNT(DISTINCT id) FROM docs"), kScrolls);
  EXPECT_EQ(count(fts, "SELECT COUNT(*) FROM docs_fts"), kScrolls);
  EXPECT_EQ(count(fts, "SELECT COUNT(DISTINCT id) FROM docs_fts"), kScrolls);
  {
    sg::sql::Db db(fts);
    // The FTS5 'integrity-check' command raises an error when the full-text index disagrees with
    // its content.
    EXPECT_NO_THROW(db.exec("INSERT INTO docs_fts(docs_fts) VALUES('integrity-check')"));
  }
  EXPECT_EQ(svc.stop(), 0);
  expect_databases_intact(root.path());
}

TEST(CrashRecovery, KillDuringAskLoadLeavesOnlyWholeRows) {
  TempRoot root;
  write_scrolls(root, 40);
  const std::string main_db = root / "stillglass-v4.db";
  // As with docs_in, -1 stands for a runs table that cannot be read yet.
  auto runs = [&] {
    try {
      return count(main_db, "SELECT COUNT(*) FROM runs");
    } catch (const sg::sql::SqliteError&) {
      return -1LL;
    }
  };

  {
    Service svc(root.path());
    ASSERT_TRUE(svc.wait_for_line("[INDEX][SUMMARY]", std::chrono::seconds(60)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> askers;
    // Eight threads ask without pause, each under its own user and with a question numbered per
    // loop, until stop is set.
    for (int t = 0; t < 8; ++t) {
      askers.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          svc.post("/ask", R"({"user": "crash-)" + std::to_string(t) + R"(", "question": "What does the lantern of Rivoland keep? )" +
                               std::to_string(i) + R"("})");
        }
      });
    }
    // Kills once ten runs are recorded, so asks are being written when the process dies.
    bool started = poll_until([&] { return runs() >= 10; });
    kill_hard(svc);
    // stop is set only after the kill, so the askers keep the service busy up to the moment it
    // dies.
    stop = true;
    for (auto& a : askers) a.join();
    // Asserted only after the joins: returning earlier would destroy joinable threads and end the
    // process.
    ASSERT_TRUE(started) << "no ask was recorded";
  }
  expect_databases_intact(root.path());

  // Whole rows only: every stored JSON column reads back.
  {
    sg::sql::Db db(main_db);
    auto st = db.prepare("SELECT id, final_json, ctx_json FROM runs");
    while (st.step()) {
      // A half-written row would leave JSON that fails to parse.
      EXPECT_TRUE(sg::json::parse(st.text(1)).has_value()) << "runs row " << st.int64(0);
      EXPECT_TRUE(sg::json::parse(st.text(2)).has_value()) << "runs row " << st.int64(0);
    }
    auto lt = db.prepare("SELECT id, tags_json, memo_json FROM learnings");
    while (lt.step()) {
      EXPECT_TRUE(sg::json::parse(lt.text(1)).has_value()) << "learnings row " << lt.int64(0);
      EXPECT_TRUE(sg::json::parse(lt.text(2)).has_value()) << "learnings row " << lt.int64(0);
    }
  }

  const long long before = runs();
  // The startup load is skipped, so the single ask below is the only thing that can add a run.
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
  auto r = svc.post("/ask", R"({"user": "after", "question": "What does the lantern keep?"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runs(), before + 1);
  EXPECT_EQ(svc.stop(), 0);
  expect_databases_intact(root.path());
}

}  // namespace
