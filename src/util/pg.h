// A thin RAII layer over libpq for the records' shared database: connections, a bounded pool,
// prepared statements with every value bound as a parameter (never pasted into SQL text),
// results and transactions. Every failure is thrown as PgError; no message ever holds the
// password of the URL (mask_url, and libpq's own texts are scrubbed of it).
// Threads: a Conn (and the Lease holding it) belongs to one thread at a time; the Pool is safe
// from any thread.
#pragma once
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace sg::pg {

struct PgError : std::runtime_error {
  // The server's SQLSTATE ("23505" for a unique violation), empty when none was given.
  std::string sqlstate;
  // True when the connection itself failed (server gone, refused, reset).
  bool connection_lost = false;
  PgError(const std::string& msg, std::string state, bool lost)
      : std::runtime_error(msg), sqlstate(std::move(state)), connection_lost(lost) {}
};

// True for a URL of this layer: postgresql:// or postgres://.
bool is_pg_url(std::string_view url);

// The URL with its secrets (the password between "user:" and "@", and every parameter whose
// name ends in "password", such as sslpassword=) replaced by "***"; everything else as given.
std::string mask_url(std::string_view url);

// A value bound to a statement, in PostgreSQL's text form; nullopt binds NULL.
using Param = std::optional<std::string>;
Param param(std::string_view v);
Param param(const std::string& v);
Param param(const char* v);
Param param(int64_t v);
Param param(int v);
Param param(double v);
Param param(bool v);
Param param(std::nullopt_t);
template <class T>
Param param(const std::optional<T>& v) { return v ? param(*v) : Param(); }

// The rows of one statement. Row and column indexes start at 0.
class Result {
 public:
  explicit Result(pg_result* r) : r_(r) {}
  ~Result();
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;

  int rows() const;
  int columns() const;
  int64_t affected() const;  // rows changed by INSERT, UPDATE or DELETE
  bool is_null(int row, int col) const;
  std::string text(int row, int col) const;  // "" for NULL
  std::optional<std::string> opt_text(int row, int col) const;
  int64_t int64(int row, int col) const;     // 0 for NULL
  double real(int row, int col) const;       // 0.0 for NULL
  std::string column_name(int col) const;
  // The column's type, for readers that map a row to JSON: 'i' integer, 'f' floating, 't'
  // anything else (read as text).
  char kind(int col) const;

 private:
  pg_result* r_;
};

class Conn {
 public:
  // Connects (waiting at most a few seconds unless the URL sets connect_timeout); throws
  // PgError with the masked URL and libpq's reason.
  explicit Conn(const std::string& url);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One or more statements without parameters (schema, BEGIN, COMMIT).
  void exec(std::string_view sql);
  // One statement with its parameters ($1, $2, ...), prepared on this connection at first use
  // and kept.
  Result query(std::string_view sql, const std::vector<Param>& params = {});
  template <class... A>
  Result run(std::string_view sql, const A&... args) {
    return query(sql, std::vector<Param>{param(args)...});
  }

  // Statements sent together and answered together: one round trip for all of them (libpq's
  // pipeline mode). Each is prepared on first use like query()'s. When one fails, those after
  // it are skipped by the server and the first failure is thrown once every answer is read;
  // a transaction begun in the batch is then left failed for the caller to roll back.
  struct Statement {
    std::string_view sql;
    std::vector<Param> params;
  };
  std::vector<Result> batch(const std::vector<Statement>& statements);

  // False once the connection has failed; a pool never hands such a connection out again.
  bool usable() const;
  // True when nothing arrived unasked since the last use: an idle connection that has
  // something to read was closed or told to end by the server.
  bool quiet() const;
  // True inside a transaction block (or a failed one).
  bool in_transaction() const;

 private:
  [[noreturn]] void fail(pg_result* r, std::string_view what);
  const std::string& prepared_name(std::string_view sql);  // prepares on first use

  pg_conn* c_ = nullptr;
  std::vector<std::string> secrets_;  // the URL's passwords, scrubbed from libpq's messages
  std::unordered_map<std::string, std::string> prepared_;  // SQL -> statement name
};

// Connections to one database kept open between uses, at most `max_open` at once; each new one
// is set up by `setup` (may be empty). A lease takes an idle connection that is still sound,
// opens one when none is idle and the bound allows, else waits up to `wait` for one to come
// back (then throws PgError). A lease returns its connection when it goes, unless the
// connection failed or is inside a transaction: those are closed, so an outage costs each
// leased connection one failure and the next lease connects afresh.
class Pool {
 public:
  using Setup = std::function<void(Conn&)>;
  static constexpr size_t kDefaultMaxOpen = 16;
  static constexpr int kDefaultWaitMs = 5000;

  Pool(std::string url, Setup setup, size_t max_open = kDefaultMaxOpen,
       int wait_ms = kDefaultWaitMs);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Conn> c) : pool_(&pool), c_(std::move(c)) {}
    ~Lease();
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Conn& operator*() const { return *c_; }
    Conn* operator->() const { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> c_;
  };
  Lease lease();

  // The URL with its password masked, for messages.
  const std::string& display_url() const { return display_; }
  const std::string& url() const { return url_; }

 private:
  void give_back(std::unique_ptr<Conn> c);

  std::string url_;
  std::string display_;
  Setup setup_;
  size_t max_open_;
  int wait_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;  // connections leased or idle
  std::vector<std::unique_ptr<Conn>> idle_;
};

// How long a statement on a pooled connection waits for a lock, and runs in all, before it
// fails (SQLSTATE 55P03 and 57014): the SQLite files' busy time-out, and a bound for a stalled
// server.
constexpr int kLockTimeoutMs = 5000;
constexpr int kStatementTimeoutMs = 30000;

// The pool of `url` shared by every user in the process that names the same URL while any of
// them holds it, each of its connections set to UTC time (so timestamps the tables fill in
// read as UTC) and to kLockTimeoutMs and kStatementTimeoutMs. Created on first use and connected once: throws PgError when the server
// cannot be reached then. Safe from any thread.
std::shared_ptr<Pool> shared_pool(const std::string& url);

// Runs `schema` (CREATE ... IF NOT EXISTS statements) in one transaction under a lock held
// across the whole server, so processes creating the same tables at once do not race on the
// catalog. That transaction waits up to a minute for locks.
void ensure_schema(Pool& pool, const char* schema);

// BEGIN on construction; rolls back unless commit() was called (a lease then closes the
// connection if the rollback could not be sent).
class Txn {
 public:
  explicit Txn(Conn& c, std::string_view begin = "BEGIN");
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit();

 private:
  Conn& c_;
  bool done_ = false;
};

}  // namespace sg::pg
