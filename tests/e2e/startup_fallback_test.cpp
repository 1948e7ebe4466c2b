// A main database that cannot be opened does not stop the start: the ledger and the journal
// keep their records in memory, the identity tables are reported missing, and what needs the
// traveler memory fails per request until the file can be opened.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kMissingFolder = "no-such-dir";
constexpr const char* kAsk = R"({"user": "alice", "question": "Who created Rivo?"})";

Json json_body_of(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

TEST(StartupFallbackTest, UnopenableMainDatabaseStartsWithMemoryRecordsAndFailsAsks) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                            {"STILLGLASS_LLM_ENABLED", "0"},
                            {"LEDGER_DB", std::string(kMissingFolder) + "/ledger.db"}});

  const auto tables = svc.wait_for_line(R"("evt": "memory.ensure_tables.)");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, R"({"evt": "memory.ensure_tables.err", "error": "unable to open database file"})");

  HttpResult r = svc.get("/ledger/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_body_of(r)["backend"], "memory");
  EXPECT_EQ(json_body_of(r)["db_path"], ":memory:");

  // The in-memory journal's snapshot is the one without a note.
  r = svc.get("/learning/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  Json empty = Json::object();
  empty["recent"] = 0;
  empty["avg_harmony"] = 0.0;
  empty["avg_answer_len"] = 0;
  empty["top_tags"] = Json::array();
  EXPECT_EQ(r.body, sg::json::dump_compact(empty));

  r = svc.get("/heartbeat");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_body_of(r)["ledger"]["backend"], "memory");
  EXPECT_EQ(json_body_of(r)["ledger"]["db_path"], ":memory:");
  EXPECT_FALSE(json_body_of(r)["learning"].contains("note"));

  // The traveler memory has no fallback: an ask fails, and so does the status count.
  EXPECT_EQ(svc.post("/ask", kAsk).status, 500);
  EXPECT_EQ(svc.get("/memory/status").status, 500);
  EXPECT_FALSE(std::filesystem::exists(root / kMissingFolder));

  // Once the folder exists, the same process remembers its travelers there.
  root.mkdir(kMissingFolder);
  r = svc.post("/ask", kAsk);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(svc.wait_for_line(R"("evt": "memory.update.ok")"));
  r = svc.get("/memory/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_body_of(r)["travelers"], 1);
  sg::sql::Db db(root / (std::string(kMissingFolder) + "/ledger.db"));
  auto st = db.prepare("SELECT interactions FROM user_memory WHERE user_id = 'alice'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 1);

  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
