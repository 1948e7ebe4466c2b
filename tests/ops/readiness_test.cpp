#include "ops/readiness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/readiness_checks.h"
#include "records/records_fixture.h"
#include "support/pg_server.h"
#include "util/sqlite.h"

namespace sg::ops {
namespace {

namespace fs = std::filesystem;

void write_probe_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct ProbeCase {
  const char* name;
  // Prepares the folder and returns the path to probe.
  std::function<std::string(const rectest::TempDir&)> setup;
  bool ok;
  const char* reason;  // expected text inside the reason, "" when ok
};

TEST(ReadinessProbeTest, WriteProbeOfEachKindOfPath) {
  const std::vector<ProbeCase> cases = {
      {"in memory", [](const rectest::TempDir&) { return std::string(":memory:"); }, true, ""},
      {"existing database",
       [](const rectest::TempDir& d) {
         sql::Db(d.file("main.db")).exec("CREATE TABLE t (x)");
         return d.file("main.db");
       },
       true, ""},
      {"file not made yet", [](const rectest::TempDir& d) { return d.file("later.db"); }, true, ""},
      {"folder missing", [](const rectest::TempDir& d) { return d.file("gone/main.db"); }, false,
       "/gone' does not exist"},
      {"folder is a file",
       [](const rectest::TempDir& d) {
         write_probe_file(d.file("plain"), "x");
         return d.file("plain/main.db");
       },
       false, "/plain' is not a folder"},
      {"not a database",
       [](const rectest::TempDir& d) {
         write_probe_file(d.file("junk.db"), std::string(4096, 'j'));
         return d.file("junk.db");
       },
       false, "junk.db' cannot be written: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rectest::TempDir dir;
    const std::string path = c.setup(dir);
    const bool existed = fs::exists(path);
    WriteProbe p = probe_sqlite_write(path, "LEDGER_DB");
    EXPECT_EQ(p.ok, c.ok) << p.reason;
    EXPECT_FALSE(p.busy);
    if (c.ok) {
      EXPECT_EQ(p.reason, "");
    } else {
      EXPECT_EQ(p.reason.rfind("LEDGER_DB: ", 0), 0u) << p.reason;
      EXPECT_NE(p.reason.find(c.reason), std::string::npos) << p.reason;
    }
    EXPECT_EQ(fs::exists(path), existed) << "the probe must not create the file";
  }
}

// What the probe of a read-only folder says, as a user without privileges (root writes
// into any folder, so a root test process asks from a child running as nobody).
std::string unprivileged_probe(const std::string& path) {
  if (::geteuid() != 0) return probe_sqlite_write(path, "RETRIEVER_DB").reason;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    const std::string reason = probe_sqlite_write(path, "RETRIEVER_DB").reason;
    (void)!::write(fds[1], reason.data(), reason.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

TEST(ReadinessProbeTest, UnwritableFolderFails) {
  rectest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // nobody may look inside
  const std::string sub = dir.file("ro");
  fs::create_directory(sub);
  sql::Db(sub + "/main.db").exec("CREATE TABLE t (x)");
  ::chmod((sub + "/main.db").c_str(), 0666);
  ::chmod(sub.c_str(), 0555);
  const std::string reason = unprivileged_probe(sub + "/main.db");
  ::chmod(sub.c_str(), 0755);
  EXPECT_EQ(reason, "RETRIEVER_DB: folder '" + sub + "' is not writable");
}

TEST(ReadinessProbeTest, AWriterHoldingTheLockIsBusyNotUnready) {
  rectest::TempDir dir;
  sql::Db writer(dir.file("main.db"));
  writer.exec("CREATE TABLE t (x)");
  writer.exec("BEGIN IMMEDIATE");
  WriteProbe p = probe_sqlite_write(dir.file("main.db"), "LEDGER_DB", /*busy_ms=*/10);
  writer.exec("ROLLBACK");
  EXPECT_TRUE(p.ok) << p.reason;
  EXPECT_TRUE(p.busy);
}

TEST(ReadinessProbeTest, ReadableFolderProblems) {
  rectest::TempDir dir;
  write_probe_file(dir.file("plain"), "x");
  EXPECT_EQ(readable_folder_problem(dir.path(), "SCROLLS_DIR"), std::nullopt);
  EXPECT_EQ(readable_folder_problem(dir.file("none"), "SCROLLS_DIR"),
            "SCROLLS_DIR '" + dir.file("none") + "' does not exist");
  EXPECT_EQ(readable_folder_problem(dir.file("plain"), "SCROLLS_DIR"),
            "SCROLLS_DIR '" + dir.file("plain") + "' is not a folder");
}

Check fixed_check(const char* name, bool required, bool ok, std::atomic<int>* runs = nullptr) {
  return {name, required, [=] {
            if (runs) ++*runs;
            return check_entry(ok, std::string(name) + " is down");
          }};
}

TEST(ReadinessTest, OnlyRequiredChecksDecideAndEveryEntryIsReported) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"all ok", {fixed_check("a", true, true), fixed_check("m", false, true)}, 200,
       R"({"ready":true,"checks":{"a":{"ok":true},"m":{"ok":true}}})"},
      {"advisory failing", {fixed_check("a", true, true), fixed_check("m", false, false)}, 200,
       R"({"ready":true,"checks":{"a":{"ok":true},"m":{"ok":false,"reason":"m is down"}}})"},
      {"required failing", {fixed_check("a", true, false), fixed_check("b", true, true)}, 503,
       R"({"ready":false,"checks":{"a":{"ok":false,"reason":"a is down"},"b":{"ok":true}}})"},
      {"check throws",
       {{"x", true, []() -> Json { throw std::runtime_error("disk on fire"); }}},
       503,
       R"({"ready":false,"checks":{"x":{"ok":false,"reason":"disk on fire"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness r(c.checks);
    auto a = r.answer_now();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST(ReadinessTest, ResultsAreReusedWithinTheirAgeOnly) {
  std::atomic<int> kept{0}, fresh{0};
  Readiness keeping({fixed_check("a", true, true, &kept)}, std::chrono::hours(1));
  Readiness expiring({fixed_check("a", true, true, &fresh)}, std::chrono::milliseconds(0));
  for (int i = 0; i < 3; ++i) {
    keeping.answer_now();
    expiring.answer_now();
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(fresh, 3);
  // A fresh result is handed over on the caller's own thread.
  std::thread::id answered_on;
  keeping.answer([&](std::shared_ptr<const Readiness::Answer>) { answered_on = std::this_thread::get_id(); });
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(ReadinessChecksTest, LedgerInMemoryIsUnreadyUntilRestart) {
  rectest::TempDir dir;
  EnhancedConfig cfg;
  Ledger on_file(cfg, dir.file("main.db"));
  Ledger in_memory(cfg, dir.file("gone/main.db"));
  ASSERT_EQ(in_memory.backend(), "memory");

  EXPECT_EQ(ledger_check([&] { return &on_file; }).run(), Json::parse(R"({"ok": true, "backend": "sqlite"})"));
  EXPECT_EQ(ledger_check([&] { return &in_memory; }).run(),
            Json::parse(R"({"ok": false, "reason": "runs are kept in memory; fix the folder and restart",
                            "backend": "memory"})"));
  // Mending the folder does not move a running ledger back to its file.
  fs::create_directory(dir.file("gone"));
  EXPECT_FALSE(ledger_check([&] { return &in_memory; }).run()["ok"]);
}

TEST(ReadinessChecksTest, RecordsOnPostgresAreARoundTripOnThePool) {
  SG_PG_SERVER_OR_SKIP(pg);
  EnhancedConfig cfg;
  cfg.DATABASE_URL = pg->new_database();
  EXPECT_EQ(records_check(cfg).run(), Json::parse(R"({"ok": true, "backend": "postgresql"})"));

  // A server that does not answer: the reason names the setting, never the password.
  cfg.DATABASE_URL = "postgresql://sg:Pa55-Secret@127.0.0.1:1/records";
  const Json e = records_check(cfg).run();
  EXPECT_EQ(e["ok"], false);
  const std::string reason = e.value("reason", "");
  EXPECT_EQ(reason.rfind("DATABASE_URL: the database does not answer: ", 0), 0u) << reason;
  EXPECT_EQ(reason.find("Pa55-Secret"), std::string::npos) << reason;
}

TEST(ReadinessChecksTest, ModelIsReportedButFailsOnlyWhenConfigured) {
  struct Case {
    ModelReport report;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{false, "", std::nullopt, std::nullopt}, true},
      {{true, "", std::nullopt, std::nullopt}, true},
      {{true, "ok", 10.5, 10.5}, true},
      {{true, "timeout", 10.5, 20.25}, false},
      {{true, "error", std::nullopt, 20.25}, false},
      {{true, "empty", std::nullopt, 20.25}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.last_outcome);
    const Json e = model_check([&] { return c.report; }).run();
    EXPECT_EQ(e["ok"], c.ok) << e.dump();
    EXPECT_EQ(e.contains("reason"), !c.ok);
    if (!c.ok) {
      EXPECT_NE(e["reason"].get<std::string>().find("'" + c.report.last_outcome + "'"), std::string::npos);
    }
    EXPECT_EQ(e["configured"], c.report.configured);
    EXPECT_EQ(e["last_outcome"], c.report.last_outcome.empty() ? Json(nullptr) : Json(c.report.last_outcome));
    EXPECT_EQ(e["last_at"], c.report.last_at ? Json(*c.report.last_at) : Json(nullptr));
    EXPECT_EQ(e["last_ok_at"], c.report.last_ok_at ? Json(*c.report.last_ok_at) : Json(nullptr));
  }
  EXPECT_FALSE(model_check([] { return ModelReport{}; }).required);
}

}  // namespace
}  // namespace sg::ops
