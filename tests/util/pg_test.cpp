#include "util/pg.h"

#include <gtest/gtest.h>

#include "support/pg_server.h"

namespace {

TEST(PgUrl, PasswordIsMaskedWhereverTheUrlCarriesIt) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"postgresql://sg:s3cret@db.example:5432/records", "postgresql://sg:***@db.example:5432/records"},
      {"postgres://sg:p%40ss@db/records?sslmode=require", "postgres://sg:***@db/records?sslmode=require"},
      {"postgresql://sg@db/records?password=hunter2&sslmode=disable",
       "postgresql://sg@db/records?password=***&sslmode=disable"},
      {"postgresql://a:b:c@db/x", "postgresql://a:***@db/x"},  // the first colon starts it
      {"postgresql://sg:pa/ss?w@db/x", "postgresql://sg:***@db/x"},  // raw "/" and "?" in it
      {"postgresql://sg:x@db/r?password=a@b", "postgresql://sg:***"},  // overlapping: one mask
      // Every parameter named "...password", in any case or percent-encoded, as libpq reads it.
      {"postgresql://sg@db/r?sslmode=verify-full&sslpassword=k3y-Pass&sslkey=/k",
       "postgresql://sg@db/r?sslmode=verify-full&sslpassword=***&sslkey=/k"},
      {"postgresql://sg@db/r?SSLPassword=k&ssl%70assword=k2&passwords_note=kept",
       "postgresql://sg@db/r?SSLPassword=***&ssl%70assword=***&passwords_note=kept"},
      {"postgresql://sg@db/records", "postgresql://sg@db/records"},
      {"postgresql:///records?host=/run/pg", "postgresql:///records?host=/run/pg"},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::pg::mask_url(c.url), c.masked) << c.url;
  EXPECT_TRUE(sg::pg::is_pg_url("postgres://x"));
  EXPECT_FALSE(sg::pg::is_pg_url("host=db password=x"));
}

TEST(PgConn, AFailedConnectNamesTheServerButNeverThePassword) {
  // libpq quotes a malformed percent-escape back, and the password here holds one; the other
  // URL simply has nothing listening.
  const std::string urls[] = {
      "postgresql://sg:Zq%zzSecret@/records?host=/nonexistent-sg-pg",
      "postgresql://sg:Zq%41Secret@/records?host=/nonexistent-sg-pg&connect_timeout=1",
  };
  for (const auto& url : urls) {
    try {
      sg::pg::Conn c(url);
      ADD_FAILURE() << "connected to " << url;
    } catch (const sg::pg::PgError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("ZqA"), std::string::npos) << msg;
      EXPECT_NE(msg.find("***"), std::string::npos) << msg;
      EXPECT_TRUE(e.connection_lost);
    }
  }
}

TEST(PgConn, ValuesTravelAsParametersAndComeBackExact) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::pg::Conn c(pg->new_database());
  c.exec("CREATE TABLE t (s TEXT, i BIGINT, f DOUBLE PRECISION)");
  const std::string tricky = "it's a '); DROP TABLE t; -- \\ é 🜂";
  const double third = 1.0 / 3.0;
  for (int i = 0; i < 2; ++i) {  // the second round reuses the prepared statement
    c.run("INSERT INTO t (s, i, f) VALUES ($1, $2, $3)", tricky, int64_t{1} << 53, third);
  }
  c.run("INSERT INTO t (s, i, f) VALUES ($1, $2, $3)", std::optional<std::string>(),
        std::optional<int64_t>(), 0.1);
  auto r = c.run("SELECT s, i, f FROM t ORDER BY f");
  ASSERT_EQ(r.rows(), 3);
  EXPECT_TRUE(r.is_null(0, 0));
  EXPECT_EQ(r.opt_text(0, 0), std::nullopt);
  EXPECT_EQ(r.real(0, 2), 0.1);
  EXPECT_EQ(r.text(1, 0), tricky);
  EXPECT_EQ(r.int64(1, 1), int64_t{1} << 53);
  EXPECT_EQ(r.real(1, 2), third);
  EXPECT_EQ(r.kind(1), 'i');
  EXPECT_EQ(r.kind(2), 'f');
  EXPECT_EQ(r.kind(0), 't');

  try {
    c.run("INSERT INTO missing_table VALUES ($1)", 1);
    ADD_FAILURE() << "no error";
  } catch (const sg::pg::PgError& e) {
    EXPECT_EQ(e.sqlstate, "42P01");
    EXPECT_FALSE(e.connection_lost);
  }
  EXPECT_TRUE(c.usable());
}

TEST(PgConn, ATransactionNotCommittedLeavesNothing) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::pg::Conn c(pg->new_database());
  c.exec("CREATE TABLE t (n BIGINT)");
  {
    sg::pg::Txn txn(c);
    c.run("INSERT INTO t VALUES ($1)", 1);
  }
  {
    sg::pg::Txn txn(c);
    c.run("INSERT INTO t VALUES ($1)", 2);
    txn.commit();
  }
  auto r = c.run("SELECT n FROM t");
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.int64(0, 0), 2);
  EXPECT_FALSE(c.in_transaction());
}

TEST(PgConn, ABatchAnswersEachStatementAndStopsAtTheFirstFailure) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::pg::Conn c(pg->new_database());
  c.exec("CREATE TABLE t (n BIGINT PRIMARY KEY)");
  auto rs = c.batch({{"BEGIN", {}},
                     {"INSERT INTO t VALUES ($1)", {sg::pg::param(1)}},
                     {"SELECT n * $1 FROM t", {sg::pg::param(10)}},
                     {"COMMIT", {}}});
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[2].int64(0, 0), 10);
  try {
    c.batch({{"BEGIN", {}},
             {"INSERT INTO t VALUES ($1)", {sg::pg::param(2)}},
             {"INSERT INTO t VALUES ($1)", {sg::pg::param(1)}},  // taken
             {"INSERT INTO t VALUES ($1)", {sg::pg::param(3)}},
             {"COMMIT", {}}});
    ADD_FAILURE() << "no error";
  } catch (const sg::pg::PgError& e) {
    EXPECT_EQ(e.sqlstate, "23505");
  }
  ASSERT_TRUE(c.in_transaction());  // failed, for the caller to roll back
  c.exec("ROLLBACK");
  EXPECT_EQ(c.run("SELECT COUNT(*) FROM t").int64(0, 0), 1);
  EXPECT_THROW(c.batch({{"SELECT $1::text", {std::string("a\0b", 3)}}}), sg::pg::PgError);
  EXPECT_TRUE(c.usable());
  EXPECT_FALSE(c.in_transaction());
}

TEST(PgPool, BoundedAndAConnectionLeftInATransactionIsNotReused) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::pg::Pool pool(pg->new_database(), nullptr, /*max_open=*/1, /*wait_ms=*/100);
  {
    auto a = pool.lease();
    EXPECT_THROW((void)pool.lease(), sg::pg::PgError);  // the only connection is out
    a->exec("BEGIN");
    a->exec("CREATE TABLE t (n BIGINT)");
  }  // returned inside its transaction: closed, so the table is never committed
  auto b = pool.lease();
  EXPECT_EQ(b->run("SELECT to_regclass('t') IS NULL").text(0, 0), "t");
}

// The server goes away under idle and busy connections and comes back: each lease after the
// return works without any restart of the pool, and nothing is sent twice.
TEST(PgPool, RecoversByItselfAfterTheServerRestarts) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::pg::Pool pool(pg->new_database(), nullptr, 4);
  {
    auto a = pool.lease();
    auto b = pool.lease();
    a->exec("CREATE TABLE t (n BIGINT)");
  }  // two idle connections
  pg->kill();
  try {
    auto c = pool.lease();  // an idle connection the server closed is dropped, a new one fails
    c->run("INSERT INTO t VALUES ($1)", 1);
    ADD_FAILURE() << "the write went through a dead server";
  } catch (const sg::pg::PgError& e) {
    EXPECT_TRUE(e.connection_lost) << e.what();
  }
  ASSERT_TRUE(pg->restart());
  for (int i = 0; i < 4; ++i) {
    auto c = pool.lease();
    c->run("INSERT INTO t VALUES ($1)", i);
  }
  auto c = pool.lease();
  EXPECT_EQ(c->run("SELECT COUNT(*) FROM t").int64(0, 0), 4);
}

}  // namespace
