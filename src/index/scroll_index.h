// The scroll index: every scroll of the lore folder as one document, either in an SQLite file
// with an FTS5 table (full-text mode, incremental loads) or, when FTS5 is missing, in a list in
// memory that every load rebuilds. Holds the statistics of the last load and a busy flag that
// refuses a second concurrent load. A plain load only inserts and replaces; follow_folder (the
// folder watch's load) also removes the documents whose files are gone. Each document's scroll
// name (file name without suffix) is kept beside it for look-ups by name.
// Threads: every method may be called from any thread. Loads and set_index write through one
// shared connection under the write lock; searches, lookups and index_stats read through
// their own connections (WAL) and never wait for a load: they see the documents committed so
// far, each one whole. In memory mode readers see the last complete list.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.h"

namespace sg::sql {
class Db;
}

namespace sg::index {

class CandidateCache;
class IndexReaders;
struct IndexReader;

// One scroll (or one row given to set_index). The same keys in both modes.
struct Document {
  std::string id;
  std::string title;
  std::string series;
  double ts = 0.0;
  std::optional<std::string> epoch;
  std::vector<std::string> symbols;
  std::string text;
};

// The code points of a document's trimmed text that retrieval reads.
constexpr size_t kWindowChars = 800;

// A search or lookup result; `bm25` is set only for full-text search results.
struct Candidate : Document {
  std::optional<double> bm25;
};

// What ranking reads of a document besides its score. A row number keeps one document until
// the index is written again, so these are shared between searches until the next write.
struct DocKey {
  std::string id;
  std::string series;
  double ts = 0.0;
};

// A full-text result as ranking reads it: everything but the text, which is read only for the
// rows that win (ScrollIndex::fts_ranked).
struct Ranked {
  int64_t rowid = 0;
  double bm25 = 0.0;
  std::shared_ptr<const DocKey> key;  // never null
};

// The statistics of the last load.
struct LoadStats {
  long long added = 0;
  long long skipped = 0;
  long long failed = 0;
  long long considered = 0;
  double duration_sec = 0.0;
  std::optional<std::string> root;
  std::optional<std::string> pattern;
  std::optional<bool> fts;
  Json to_json() const;  // keys in the fixed order added..fts
};

// Title line of a scroll text: first non-blank line, trimmed, leading "#"s and the whitespace
// after them removed; "" when there is none.
std::string title_line(std::string_view text);
// Series prefix of a file name: "RIVO_" plus its run of capitals ("RIVO_QA127.md" -> "RIVO_QA").
std::string series_of_name(std::string_view file_name);
// Scroll content as stored: invalid UTF-8 dropped, "\r\n" and "\r" turned into "\n".
std::string normalize_scroll_text(std::string_view raw);
// True when the suffix is .md, .txt or .markdown, in any letter case.
bool has_scroll_suffix(std::string_view file_name);
// The scroll name of a document id: its file name without the last suffix
// ("/lore/RIVO_L025.md" -> "RIVO_L025"); pins and GET /scrolls/{name} use it.
std::string scroll_name(std::string_view id);

// What one pass of follow_folder did.
struct FollowStats {
  long long updated = 0;   // documents inserted or replaced
  long long removed = 0;   // documents whose files the walk no longer found
  bool complete = false;   // the walk read the whole folder (nothing is removed otherwise)
};

// The folder a path names at this moment (links followed). A folder swapped for a link to
// another has a new identity under the same path; one removed and made again may reuse its
// inode, which only the watch's events tell.
struct FolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
// nullopt when the path names no folder.
std::optional<FolderId> folder_id(const std::string& path);

// The event of a scroll passed over because it is a link that leads outside the scroll folder.
constexpr const char* kSkipEvent = "index.skip";

class ScrollIndex {
 public:
  using Probe = std::function<bool()>;
  using Ranking = std::shared_ptr<const std::vector<Ranked>>;
  static constexpr size_t kCacheEntries = 512;

  // Runs the probe once: true fixes full-text mode on `db_path`, false the memory mode.
  // `cache_entries` bounds the full-text candidate cache; 0 turns it off.
  explicit ScrollIndex(std::string db_path, const Probe& probe = fts5_probe,
                       size_t cache_entries = kCacheEntries);
  ~ScrollIndex();
  ScrollIndex(const ScrollIndex&) = delete;
  ScrollIndex& operator=(const ScrollIndex&) = delete;

  // Opens an in-memory database and creates an FTS5 table; any failure means no FTS5.
  static bool fts5_probe();

  // Loads every scroll below `root` whose path relative to it matches `pattern` (at any depth).
  // A link is loaded as its target when the target lies inside the folder (resolved) and
  // matches the pattern too; a link leading outside is never read: it is logged (kSkipEvent),
  // counted as skipped, and a document stored under its target's id is removed.
  // Returns the documents inserted or replaced (memory mode: the documents kept), or 0 at once
  // when another load is running. Errors opening the database reach the caller.
  long long load_index_from_folder(const std::string& root, const std::string& pattern = "*.md");

  // The load of a watched folder: loads like load_index_from_folder, then removes every
  // document whose file the walk did not find (its document, full-text row, title link and
  // name row, in one commit), so that the index holds exactly the folder's scrolls. Nothing
  // is removed when the walk did not finish: stop, root missing or unreadable, `root` naming
  // another folder at the walk's end than at its start, or `same_folder` (when given, asked at
  // both ends) answering false. Documents below a subfolder that could not be read are kept.
  // Memory mode rebuilds the list as every load does. Returns nullopt at once when another
  // load is running.
  std::optional<FollowStats> follow_folder(const std::string& root, const std::string& pattern,
                                           const std::function<bool()>& same_folder = {});

  // Loads the one scroll file at `path` (below `root`, not a link) as a folder load of `root`
  // would: the same id, title, series and time, through the same read and write, in one
  // commit. Memory mode replaces or appends it in the list. Returns the document written.
  // Errors (file, database) reach the caller. Does not take the busy flag: the caller
  // serialises it with loads (index_lock).
  Document load_file(const std::string& root, const std::string& path);
  // Removes the document `id` (row, full-text row, title link and name) in one commit; false
  // when there is none.
  bool remove_document(const std::string& id);
  // The id a load of `root` gives the file at `path` below it.
  std::string document_id(const std::string& root, const std::string& path) const;

  // Writes rows ({id, text, title?, series?, ts?, epoch?, symbols?}) into the index; returns
  // the number written. In memory mode the rows replace the whole memory index.
  long long set_index(const Json& rows);

  // {fts, db, docs, indexing, last}. Opening the connection may throw; counting never does.
  Json index_stats();
  bool indexing() const { return indexing_.load(); }
  bool fts() const { return fts_; }
  const std::string& db_path() const { return db_path_; }
  LoadStats last_stats() const;

  // Closes the shared connection and the idle read connections (errors ignored); a later use
  // opens them again. Waits for a running load.
  void close_db();

  // Ends loading for good, for the process stop: a running load ends before its next
  // document, no new load starts, and the connection is closed unless a load still holds it.
  // Never waits for a load.
  void shut_down();
  bool stopping() const { return stopping_.load(); }

  // Runs before each file a load looks at, on the loading thread; set it before any load
  // starts. Lets tests hold a load at a known point.
  void set_document_hook(std::function<void()> hook) { document_hook_ = std::move(hook); }

  // ---- read operations used by retrieval ----
  // Full-text search: up to 4*k candidates in BM25 order; empty without terms or in memory mode.
  std::vector<Candidate> fts_search(const std::vector<std::string>& terms, size_t k);
  // The same rows without their texts, for ranking; shared with the candidate cache (never
  // null). A cached list is dropped by every commit, so it always equals what a fresh search
  // would read.
  Ranking fts_ranking(const std::vector<std::string>& terms, size_t k);
  // Picks, from a ranking, the rows whose documents are read.
  using Choose = std::function<std::vector<const Ranked*>(const Ranking&)>;
  // A search read in one snapshot: ranks like fts_ranking, lets `choose` pick rows, and reads
  // their documents in its order, each text cut to text::window_source(text, kWindowChars)
  // (the same window as the whole text's), shared with the cache. A cached ranking that a
  // commit has outdated is ranked again in the snapshot and chosen from again, so every picked
  // row has its document; the result is empty (and `choose` sees an empty ranking) without
  // terms or in memory mode.
  std::vector<std::shared_ptr<const Candidate>> fts_ranked(const std::vector<std::string>& terms,
                                                           size_t k, const Choose& choose);
  // Memory search over the index as it was when the search began; `terms` distinct, each
  // counted once per matching token.
  std::vector<Candidate> fallback_search(const std::vector<std::string>& terms, size_t k) const;
  // Lookup by exact document id; nullopt in memory mode, for an empty id or an unknown one.
  std::optional<Candidate> get_by_id(const std::string& doc_id);
  // A pin: the exact id when it exists, otherwise the document whose file name without its
  // suffix equals the pin (the most recently modified one when several do).
  std::optional<Candidate> resolve_pin(const std::string& pin);

  // Runs `use` on a pooled read connection with its statements prepared (full-text mode), for
  // the look-ups of ScrollLookup. Creates the tables when the file lacks them; errors opening
  // reach the caller.
  void with_reader(const std::function<void(IndexReader&)>& use);

  // Documents currently in the memory index (memory mode).
  size_t memory_size() const;
  // The memory index as it is now; later loads replace it without touching this copy.
  std::shared_ptr<const std::vector<Document>> memory_snapshot() const;
  // Entries in the candidate cache (0 when it is off).
  size_t cached_lists() const;

 private:
  sql::Db& db();  // caller holds lock_
  void ensure_schema();
  struct Follow;
  // `follow` (optional) asks the load to remove what its walk did not find and gets the counts.
  long long fts_load_folder(const std::string& root, const std::string& pattern,
                            Follow* follow = nullptr);
  long long fallback_load_folder(const std::string& root, const std::string& pattern,
                                 Follow* follow = nullptr);
  struct Writer;
  // Removes the documents whose ids are not in `keep` and lie below none of the folders in
  // `unread`, in one commit; returns how many.
  long long remove_unseen(const std::unordered_set<std::string>& keep,
                          const std::vector<std::string>& unread, Writer& w);
  long long fallback_set_index(const std::vector<Document>& rows);
  // The stored row that a write of the same id replaces.
  struct Prior {
    int64_t rowid;
    std::string title;
    double ts;
  };
  void write_document(const Document& d, Writer& w);  // one commit per document, links included
  void merge_segments();  // after a load that wrote: one full-text segment to seek per term
  // The document, its title link and name, and its full-text row, in the caller's commit;
  // returns its row number. A new title's own full-text row waits for flush_titles.
  int64_t write_rows(const Document& d, const std::optional<Prior>& prior, Writer& w);
  // Drops a title that no document bears any more, full-text row included.
  void drop_title_if_unused(const std::string& title, Writer& w);
  // Removes the documents (row, full-text twin, title link, name, unused title) in the
  // caller's commit.
  void remove_rows(const std::vector<Prior>& gone, Writer& w);
  // Writes the full-text rows of the titles added since the last flush, in a commit of its own
  // unless the caller holds one.
  void flush_titles(Writer& w, bool in_commit = false);
  // Writes the title links and names of documents that have none (files of older versions)
  // and the full-text rows of titles that have none (a load stopped before its batch's commit).
  void repair_links(Writer& w);
  // The ranking on a leased reader, from the cache when `use_cache` and it holds the list.
  Ranking rank_on(IndexReader& r, const std::string& expr, int64_t limit, bool use_cache);
  void set_last(LoadStats s);
  bool next_document() const;  // runs the hook; false once the index is stopping

  const std::string db_path_;
  const bool fts_;
  std::recursive_mutex lock_;      // every use of db_, the one writing connection
  std::unique_ptr<sql::Db> db_;
  std::mutex schema_mu_;
  std::atomic<bool> schema_ready_{false};
  std::unique_ptr<IndexReaders> readers_;
  std::unique_ptr<CandidateCache> cache_;
  std::atomic<bool> indexing_{false};
  std::atomic<bool> stopping_{false};
  std::function<void()> document_hook_;

  mutable std::mutex mem_mu_;      // guards the pointer only; the list itself is immutable
  std::shared_ptr<const std::vector<Document>> memory_;

  mutable std::mutex stats_mu_;
  LoadStats last_;
};

// The process-wide index: RETRIEVER_DB (default "stillglass-v4-fts.db") is read and the FTS5
// probe runs on first use.
ScrollIndex& scroll_index();

}  // namespace sg::index
