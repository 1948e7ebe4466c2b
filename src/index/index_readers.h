// Read connections to the scroll index file: one per concurrently searching thread, reused
// across searches. In WAL mode a reader sees every document committed before its statement
// began and never waits for a writer. acquire() and close_all() may be called from any thread;
// a lease belongs to the one thread that acquired it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/sqlite.h"

namespace sg::index {

// The number of indexed documents; the load's summary and the census read it too.
inline constexpr const char* kCountDocs = "SELECT count(*) FROM docs";

// One read connection with its statements prepared once.
struct IndexReader {
  explicit IndexReader(const std::string& path);
  sql::Db con;
  sql::Stmt search;
  sql::Stmt rank;
  sql::Stmt doc_key;
  sql::Stmt doc_by_rowid;
  sql::Stmt by_id;
  sql::Stmt ids_by_name_part;
  sql::Stmt count_docs;
  sql::Stmt data_version;
  // The scroll look-ups of ScrollLookup.
  sql::Stmt ref_by_id;
  sql::Stmt ref_by_rowid;
  sql::Stmt series_after;
  sql::Stmt series_before;
  sql::Stmt title_word;
  sql::Stmt title_docs;
  // The scroll routes: a document by scroll name, and a page of names.
  sql::Stmt by_name;
  sql::Stmt names_page;
  // Filtered and title-ordered lists, and a cited scroll's title.
  sql::Stmt names_by_name;
  sql::Stmt names_by_title;
  sql::Stmt title_by_name;
  // Last PRAGMA data_version seen on this connection; -1 before the first look.
  int64_t seen_version = -1;
};

class IndexReaders {
 public:
  // REQUIRES: the file at `path` holds the index tables whenever acquire() runs.
  explicit IndexReaders(std::string path);
  IndexReaders(const IndexReaders&) = delete;
  IndexReaders& operator=(const IndexReaders&) = delete;

  class Lease {
   public:
    Lease(IndexReaders& owner, std::unique_ptr<IndexReader> r, uint64_t epoch)
        : owner_(owner), reader_(std::move(r)), epoch_(epoch) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    IndexReader& operator*() const { return *reader_; }
    IndexReader* operator->() const { return reader_.get(); }

   private:
    IndexReaders& owner_;
    std::unique_ptr<IndexReader> reader_;
    uint64_t epoch_;
  };

  // An idle reader, or a new one (opening it may throw).
  Lease acquire();
  // Closes the idle readers now and the leased ones when they come back.
  void close_all();
  size_t idle() const;

 private:
  void give_back(std::unique_ptr<IndexReader> r, uint64_t epoch);

  const std::string path_;
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  std::vector<std::unique_ptr<IndexReader>> idle_;
};

}  // namespace sg::index
