// SQLite wrapper, glob, hashes and the worker pool.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/glob.h"
#include "util/pool.h"
#include "util/regex.h"
#include "util/sqlite.h"

namespace fs = std::filesystem;

TEST(Sqlite, PreparedStatementsAndTransactions) {
  fs::path dir = fs::temp_directory_path() / ("sg_sqlite_" + sg::uuid4_hex());
  fs::create_directories(dir);
  {
    sg::sql::Db db((dir / "t.db").string());
    db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v REAL)");
    db.prepare("INSERT INTO t VALUES(?, ?)").bind(1, "a'; DROP TABLE t;--").bind(2, 1.5).run();
    {
      sg::sql::Txn txn(db, "IMMEDIATE");
      db.prepare("INSERT INTO t VALUES(?, ?)").bind(1, "b").bind_null(2).run();
    }  // rolled back
    auto st = db.prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "a'; DROP TABLE t;--");
    EXPECT_EQ(st.real(1), 1.5);
    EXPECT_FALSE(st.step());
    EXPECT_THROW(db.exec("SELECT * FROM missing"), sg::sql::SqliteError);
    try {
      db.prepare("INSERT INTO t VALUES(?, 1)").bind(1, "a'; DROP TABLE t;--").run();
      FAIL();
    } catch (const sg::sql::SqliteError& e) {
      EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos);
    }
  }
  fs::remove_all(dir);
}

// A cached statement is reused, yet a read left half-way ends with its handle: a writer on
// another connection (no busy wait) can commit right after.
TEST(Sqlite, CachedStatementsEndTheirReadWithTheHandle) {
  fs::path dir = fs::temp_directory_path() / ("sg_sqlite_" + sg::uuid4_hex());
  fs::create_directories(dir);
  {
    const std::string path = (dir / "t.db").string();
    sg::sql::Db reader(path);
    reader.exec("CREATE TABLE t(k INTEGER)");
    reader.exec("INSERT INTO t VALUES(1), (2), (3)");
    sg::sql::Db writer(path, 0);
    for (int round = 0; round < 3; ++round) {
      {
        auto st = reader.cached("SELECT k FROM t ORDER BY k");
        ASSERT_TRUE(st->step());
        EXPECT_EQ(st->int64(0), 1);  // rewound: every round starts at the first row
      }
      EXPECT_NO_THROW(writer.exec("INSERT INTO t VALUES(9)")) << round;
    }
    auto count = reader.cached("SELECT COUNT(*) FROM t WHERE k = ?");
    count->bind(1, int64_t{9});
    ASSERT_TRUE(count->step());
    EXPECT_EQ(count->int64(0), 3);
  }
  fs::remove_all(dir);
}

// Connections are set up once and reused; one given back inside a transaction is dropped.
TEST(Sqlite, PoolReusesConnectionsButNeverAnOpenTransaction) {
  fs::path dir = fs::temp_directory_path() / ("sg_sqlite_" + sg::uuid4_hex());
  fs::create_directories(dir);
  {
    int setups = 0;
    sg::sql::Pool pool((dir / "p.db").string(), [&](sg::sql::Db& db) {
      ++setups;
      db.exec("CREATE TABLE IF NOT EXISTS t(k INTEGER)");
    });
    for (int i = 0; i < 3; ++i) pool.lease()->exec("INSERT INTO t VALUES(1)");
    EXPECT_EQ(setups, 1);
    {
      auto a = pool.lease();
      auto b = pool.lease();  // the first is taken: a second connection
      EXPECT_NE(a->raw(), b->raw());
    }
    EXPECT_EQ(setups, 2);
    {
      auto lease = pool.lease();
      lease->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(2)");
    }  // given back mid-transaction: closed, so its insert is rolled back
    auto lease = pool.lease();
    auto st = lease->cached("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->int64(0), 3);
  }
  fs::remove_all(dir);
}

TEST(GlobPatterns, MatchesAtEveryDepth) {
  struct Case { const char* pat; const char* path; bool hit; };
  const Case cases[] = {
      {"*.md", "RIVO_L025.md", true},   {"*.md", "deep/er/RIVO_L025.md", true},
      {"*.md", "notes.txt", false},     {"*.md", "x.MD", false},
      {"**/*.md", "a.md", true},        {"**/*.md", "a/b/c.md", true},
      {"sub/*.md", "x/sub/a.md", true}, {"sub/*.md", "sub/deeper/a.md", false},
      {"RIVO_?025.md", "RIVO_L025.md", true}, {"[RQ]*.md", "R1.md", true},
      {"[!R]*.md", "R1.md", false},     {"*", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::glob_match(c.pat, c.path), c.hit) << c.pat << " " << c.path;
}

TEST(Crypto, KnownDigestAndUuidShape) {
  EXPECT_EQ(sg::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sg::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  static const sg::Regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string u = sg::uuid4();
  EXPECT_TRUE(uuid.fullmatch(u).has_value()) << u;
  EXPECT_NE(sg::uuid4_hex(), sg::uuid4_hex());
}

TEST(Pool, RunsWorkConcurrentlyAndReturnsResults) {
  sg::ThreadPool pool(4);
  std::vector<std::future<int>> out;
  for (int i = 0; i < 100; ++i) out.push_back(pool.submit([i] { return i * i; }));
  int sum = 0;
  for (auto& f : out) sum += f.get();
  EXPECT_EQ(sum, 328350);
  auto err = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(err.get(), std::runtime_error);
}
