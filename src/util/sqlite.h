// A thin RAII layer over the SQLite C API. Every connection waits up to 5 s for a file lock;
// every failure is thrown as SqliteError carrying SQLite's own message.
// Threads: connections open in SQLite's serialized mode, so a single call is safe from any
// thread; a sequence (prepare, bind, step, last_insert_rowid) is not, and callers sharing a
// connection hold their own lock around it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sg::sql {

struct SqliteError : std::runtime_error {
  int code;
  SqliteError(int c, const std::string& msg) : std::runtime_error(msg), code(c) {}
};

constexpr int kBusyTimeoutMs = 5000;

class Stmt;
class CachedStmt;

class Db {
 public:
  // Opens (creating if needed) the file; ":memory:" gives a private in-memory database.
  explicit Db(const std::string& path, int busy_timeout_ms = kBusyTimeoutMs);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& o) noexcept;

  void exec(std::string_view sql);              // one or more statements, no results
  Stmt prepare(std::string_view sql);
  // The statement for `sql`, prepared on first use and kept with the connection; the handle
  // rewinds it and clears its bindings when it goes, so no read stays open past a use.
  CachedStmt cached(std::string_view sql);
  int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Declared after db_ so the statements are finalized before the connection closes.
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SqlHash, std::equal_to<>> cache_;
};

// A prepared statement. Bind indexes start at 1, column indexes at 0.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept;

  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind_null(int i);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) { return v ? bind(i, *v) : bind_null(i); }

  bool step();         // true while a row is available; false when done
  void run();          // step to completion, ignoring rows
  void reset();        // rewind and clear bindings for reuse

  int column_count() const;
  bool is_null(int c) const;
  std::string text(int c) const;          // "" for NULL
  std::string_view text_view(int c) const;  // the same, valid until the next step or reset
  std::optional<std::string> opt_text(int c) const;
  int64_t int64(int c) const;
  double real(int c) const;
  int type(int c) const;                  // SQLITE_INTEGER, SQLITE_FLOAT, ...
  std::string column_name(int c) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// A use of a connection's cached statement (Db::cached); reset when the handle goes.
class CachedStmt {
 public:
  explicit CachedStmt(Stmt& st) : st_(&st) {}
  ~CachedStmt();
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  Stmt& operator*() const { return *st_; }
  Stmt* operator->() const { return st_; }

 private:
  Stmt* st_;
};

// Connections to one file kept open between uses, each set up once by `setup` (pragmas,
// schema) and keeping its cached statements. A lease takes an idle connection or opens a new
// one, so callers never wait for each other here; at most `max_idle` wait for reuse. A lease
// belongs to one thread at a time; the pool itself is safe from any thread.
class Pool {
 public:
  using Setup = std::function<void(Db&)>;
  Pool(std::string path, Setup setup, size_t max_idle = 4);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Db> db) : pool_(&pool), db_(std::move(db)) {}
    ~Lease();
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Db& operator*() const { return *db_; }
    Db* operator->() const { return db_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Db> db_;
  };
  Lease lease();
  const std::string& path() const { return path_; }

 private:
  void give_back(std::unique_ptr<Db> db);

  std::string path_;
  Setup setup_;
  size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Db>> idle_;
};

// BEGIN on construction (mode "DEFERRED", "IMMEDIATE" or "EXCLUSIVE"); rolls back unless
// commit() was called.
class Txn {
 public:
  explicit Txn(Db& db, std::string_view mode = "DEFERRED");
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace sg::sql
