#include "index/scroll_index.h"

#include "index/index_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "core/event_log.h"
#include "index/candidate_cache.h"
#include "index/index_readers.h"
#include "core/settings.h"
#include "util/glob.h"
#include "util/sqlite.h"
#include "util/text.h"
#include "util/words.h"

namespace sg::index {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogger = "retriever";
constexpr const char* kDefaultDbPath = "stillglass-v4-fts.db";
constexpr const char* kNestedScrolls = "/lore-scrolls/lore-scrolls/";
constexpr const char* kScrolls = "/lore-scrolls/";
constexpr double kSameMtime = 0.000001;  // seconds
constexpr long long kAddsLogged = 10;
constexpr size_t kTitleBatch = 256;  // new titles whose full-text rows share a commit
constexpr const char* kOutsideFolder = "the link leads outside the scroll folder";

using schema::kDocsSchema;
using schema::kInsertDoc;
using schema::kInsertFts;

constexpr const char* kSelectPrior = "SELECT rowid, title, ts FROM docs WHERE id=?";
constexpr const char* kDeleteFts = "DELETE FROM docs_fts WHERE rowid=?";
// Each distinct title once, with its own full-text table, and the documents that bear it:
// title-word look-ups read short lists of titles instead of filtering the whole text's lists
// of the main full-text table, and documents sharing a title are ranked together.
constexpr const char* kHasTitles =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='titles'";
constexpr const char* kCreateTitles =
    "CREATE TABLE titles (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE);"
    "CREATE VIRTUAL TABLE titles_fts USING fts5("
    "  title, content = 'titles', content_rowid = 'id', tokenize = 'porter');"
    "CREATE TABLE title_docs (title_id INTEGER NOT NULL, doc INTEGER NOT NULL,"
    "  PRIMARY KEY (title_id, doc)) WITHOUT ROWID;"
    "INSERT INTO titles (title) SELECT DISTINCT title FROM docs WHERE title IS NOT NULL;"
    "INSERT INTO titles_fts (rowid, title) SELECT id, title FROM titles;"
    "INSERT INTO title_docs (title_id, doc) "
    "  SELECT t.id, d.rowid FROM docs d JOIN titles t ON t.title = d.title;";
constexpr const char* kDeleteTitleDoc =
    "DELETE FROM title_docs WHERE title_id = (SELECT id FROM titles WHERE title=?) AND doc=?";
constexpr const char* kMergeSegments = "INSERT INTO docs_fts(docs_fts) VALUES('optimize')";
constexpr const char* kInsertTitle = "INSERT OR IGNORE INTO titles (title) VALUES (?)";
// New titles' full-text rows, in one statement per batch: each statement that follows a write
// to a full-text table in the same transaction makes it flush its pending rows into a segment.
constexpr const char* kInsertTitlesFts =
    "INSERT INTO titles_fts (rowid, title) "
    "SELECT id, title FROM titles WHERE id IN (SELECT value FROM json_each(?))";
// The full-text table keeps one size row per indexed title: a title without one was never
// indexed (its batch did not commit), and must not be deleted from the full-text table.
constexpr const char* kTitleIndexed = "SELECT 1 FROM titles_fts_docsize WHERE id=?";
constexpr const char* kTitlesNotIndexed =
    "SELECT id FROM titles WHERE id NOT IN (SELECT id FROM titles_fts_docsize)";
constexpr const char* kInsertTitleDoc =
    "INSERT OR IGNORE INTO title_docs (title_id, doc) "
    "VALUES ((SELECT id FROM titles WHERE title=?), ?)";
// Each document's scroll name (file name without suffix), so that a name finds its document
// through an index instead of a scan of every id.
constexpr const char* kHasNames =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='doc_names'";
constexpr const char* kCreateNames =
    "CREATE TABLE doc_names (doc INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE INDEX idx_doc_names ON doc_names(name, doc);";
constexpr const char* kSelectAllIds = "SELECT rowid, id FROM docs";
constexpr const char* kInsertName = "INSERT OR REPLACE INTO doc_names (doc, name) VALUES (?, ?)";
// Documents whose title link and name were never written (files written by versions that
// wrote them in a later commit than the document's).
constexpr const char* kDocsWithoutNames =
    "SELECT rowid, id, title FROM docs WHERE rowid NOT IN (SELECT doc FROM doc_names)";
constexpr const char* kDeleteName = "DELETE FROM doc_names WHERE doc=?";
// Removing a document: its row, its full-text twin, its title link and name, and its title
// once no other document bears it (a title table would otherwise grow with every removal).
constexpr const char* kSelectIdsTitles = "SELECT rowid, id, title FROM docs";
constexpr const char* kDeleteDoc = "DELETE FROM docs WHERE rowid=?";
constexpr const char* kSelectTitleId = "SELECT id FROM titles WHERE title=?";
constexpr const char* kTitleInUse = "SELECT 1 FROM title_docs WHERE title_id=? LIMIT 1";
constexpr const char* kDeleteTitleFts =
    "INSERT INTO titles_fts (titles_fts, rowid, title) VALUES ('delete', ?, ?)";
constexpr const char* kDeleteTitle = "DELETE FROM titles WHERE id=?";

// Modification time in seconds, following symbolic links like stat(2).
double mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot stat", p, std::error_code(errno, std::generic_category()));
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The walk hands over paths whose last component is no link (a link's checked target), so a
// file swapped for a link after the walk saw it is refused instead of followed.
std::string read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<FILE, int (*)(FILE*)> f(fd < 0 ? nullptr : ::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw fs::filesystem_error("cannot open", p, std::error_code(err, std::generic_category()));
  }
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) {
    throw fs::filesystem_error("cannot read", p, std::error_code(errno, std::generic_category()));
  }
  return out;
}

std::string last_component(std::string_view id) {
  size_t slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// What a walk of the scroll folder saw besides its files.
struct Walk {
  bool whole = false;               // not cut short; the root, and every folder but `unread`, read
  std::vector<std::string> unread;  // resolved folders below the root that could not be read
};

// Every regular file below `root` whose relative path matches `pattern`, in directory order:
// `found(path, id)` with the path to read and the resolved absolute path as id. Symbolic links
// to folders are never entered and a relative path never holds "..", so no pattern reaches
// outside the folder. A link to a file counts as its target when the target (resolved) lies
// inside the resolved root and its relative path matches too; one leading outside goes to
// `outside(link, target)` and is never read.
// Stops early, between files, once `go_on` answers false. The walk is whole only when the root
// names the same folder at its start and at its end, and `same_folder` (when given) agrees.
template <class Found, class Outside>
Walk walk_folder(const std::string& root, const std::string& pattern,
                 const std::function<bool()>& go_on, const std::function<bool()>& same_folder,
                 Found&& found, Outside&& outside) {
  Walk w;
  const auto before = folder_id(root);
  if (!before || (same_folder && !same_folder())) return w;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return w;
  const fs::path base(root);
  // Folders below the root are entered only when they are real folders, so a file that is not
  // itself a link resolves to the resolved root joined with its relative path.
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(base), ec);
  if (ec) return w;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !go_on()) return w;
    const fs::path& p = it->path();
    std::error_code dec;
    const bool link = it->is_symlink(dec);
    const fs::path rel = p.lexically_relative(base);
    // Passed over by the iterator; the scrolls below it were not seen, not removed.
    if (!link && it->is_directory(dec) && ::access(p.c_str(), R_OK | X_OK) != 0) {
      w.unread.push_back((resolved_root / rel).string());
      continue;
    }
    if (!glob_match(pattern, rel.generic_string())) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    if (!link) {
      found(p, (resolved_root / rel).string());
      continue;
    }
    const fs::path target = fs::canonical(p, fec);
    if (fec) continue;  // gone since
    const fs::path inside = target.lexically_relative(resolved_root);
    if (inside.empty() || *inside.begin() == "..") {
      outside(p, target);
      continue;
    }
    if (!glob_match(pattern, inside.generic_string())) continue;
    found(target, target.string());
  }
  const auto after = folder_id(root);
  w.whole = !ec && after && *after == *before && (!same_folder || same_folder());
  return w;
}

// Logs a link that a load passes over because it leads outside the folder.
void log_outside(const fs::path& link) {
  jlog(kSkipEvent, Json{{"path", link.string()}, {"reason", kOutsideFolder}});
}

// True when `id` lies below one of `folders`: its parents are looked up one by one.
bool below_any(std::string_view id, const std::unordered_set<std::string_view>& folders) {
  if (folders.empty()) return false;
  for (size_t slash = id.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = id.rfind('/', slash - 1)) {
    if (folders.contains(id.substr(0, slash))) return true;
  }
  return false;
}

std::vector<std::string> parse_symbols(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  auto j = json::parse(*stored);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Columns id,title,series,ts,epoch,symbols,text starting at column 0; `window` keeps only
// the part of the text that a retrieval window reads.
Candidate candidate_from_row(const sql::Stmt& st, bool window = false) {
  Candidate c;
  c.id = st.text(0);
  c.title = st.text(1);
  c.series = text::upper(st.text(2));
  c.ts = st.is_null(3) ? 0.0 : st.real(3);
  c.epoch = st.opt_text(4);
  c.symbols = parse_symbols(st.opt_text(5));
  c.text = window ? std::string(text::window_source(st.text_view(6), kWindowChars)) : st.text(6);
  return c;
}

std::string json_as_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::dump(v);
}

double json_as_float(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_float(v.get<std::string>())) return *d;
    throw std::invalid_argument("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return 0.0;
}

// Builds the record for one set_index row; nullopt when its text is blank. `position` is the
// 1-based number the row gets when it has no id.
std::optional<Document> document_from_row(const Json& row, long long position) {
  if (!row.is_object()) return std::nullopt;
  auto field = [&](const char* k) -> Json { return row.contains(k) ? row.at(k) : Json(); };
  std::string body = json_as_text(field("text"));
  if (text::trim(body).empty()) return std::nullopt;
  Document d;
  d.id = std::string(text::trim(json_as_text(field("id"))));
  if (d.id.empty()) d.id = "doc-" + std::to_string(position);
  d.title = json_as_text(field("title"));
  if (d.title.empty()) d.title = title_line(body);
  std::string series = json_as_text(field("series"));
  if (series.empty()) series = series_of_name(last_component(d.id));
  d.series = text::upper(series);
  d.ts = field("ts").is_null() ? 0.0 : json_as_float(field("ts"));
  Json epoch = field("epoch");
  if (!epoch.is_null()) d.epoch = json_as_text(epoch);
  Json symbols = field("symbols");
  if (symbols.is_array()) {
    for (const auto& s : symbols) d.symbols.push_back(json_as_text(s));
  }
  d.text = std::move(body);
  return d;
}

Document document_from_file(const fs::path& p, std::string id, double ts) {
  Document d;
  d.id = std::move(id);
  d.text = normalize_scroll_text(read_file(p));
  d.title = title_line(d.text);
  d.series = series_of_name(p.filename().string());
  d.ts = ts;
  return d;
}

// Tokens equal to any of the terms; a set so that a long term list stays linear.
long long count_tokens(const std::vector<std::string>& tokens,
                       const std::unordered_set<std::string_view>& terms) {
  long long n = 0;
  for (const auto& tok : tokens) n += terms.count(tok);
  return n;
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------

Json LoadStats::to_json() const {
  Json j = Json::object();
  j["added"] = added;
  j["skipped"] = skipped;
  j["failed"] = failed;
  j["considered"] = considered;
  j["duration_sec"] = duration_sec;
  j["root"] = root ? Json(*root) : Json();
  j["pattern"] = pattern ? Json(*pattern) : Json();
  j["fts"] = fts ? Json(*fts) : Json();
  return j;
}

std::string title_line(std::string_view body) {
  // Lines are read one at a time: only the first non-blank one matters.
  for (size_t pos = 0; pos < body.size();) {
    std::string_view t = text::trim(text::next_line(body, pos));
    if (t.empty()) continue;
    if (t.front() == '#') {
      t.remove_prefix(std::min(t.find_first_not_of('#'), t.size()));
      t = text::ltrim(t);
    }
    return std::string(t);
  }
  return "";
}

std::string series_of_name(std::string_view name) {
  constexpr std::string_view kPrefix = "RIVO_";
  if (name.substr(0, kPrefix.size()) != kPrefix) return "";
  size_t end = kPrefix.size();
  while (end < name.size() && name[end] >= 'A' && name[end] <= 'Z') ++end;
  if (end == kPrefix.size()) return "";
  return std::string(name.substr(0, end));
}

std::string normalize_scroll_text(std::string_view raw) {
  std::string valid = text::valid_utf8(raw) ? std::string(raw) : text::drop_invalid_utf8(raw);
  if (valid.find('\r') == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

std::string scroll_name(std::string_view id) {
  std::string name = last_component(id);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool has_scroll_suffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string suffix = text::lower(name.substr(dot));
  return suffix == ".md" || suffix == ".txt" || suffix == ".markdown";
}

// ---- ScrollIndex ----------------------------------------------------------------------

ScrollIndex::ScrollIndex(std::string db_path, const Probe& probe, size_t cache_entries)
    : db_path_(std::move(db_path)),
      fts_(probe ? probe() : false),
      readers_(std::make_unique<IndexReaders>(db_path_)),
      cache_(std::make_unique<CandidateCache>(cache_entries)),
      memory_(std::make_shared<const std::vector<Document>>()) {}

ScrollIndex::~ScrollIndex() { close_db(); }

bool ScrollIndex::fts5_probe() {
  try {
    sql::Db probe(":memory:");
    probe.exec("CREATE VIRTUAL TABLE t USING fts5(a);");
    return true;
  } catch (...) {
    return false;
  }
}

// Readers need the tables before their first statement; creating them under a lock of their
// own means a reader never waits for the write lock that a load holds for its whole scan.
void ScrollIndex::ensure_schema() {
  if (schema_ready_.load()) return;
  std::lock_guard<std::mutex> g(schema_mu_);
  if (schema_ready_.load()) return;
  sql::Db con(db_path_);
  con.exec(kDocsSchema);
  // An index written before the titles table existed gets it filled from its documents, in
  // one transaction, so no reader ever sees it half filled. The write lock is taken only then.
  auto has_titles = con.prepare(kHasTitles);
  const auto titles_exist = [&] {
    has_titles.reset();
    const bool yes = has_titles.step() && has_titles.int64(0) > 0;
    has_titles.reset();
    return yes;
  };
  if (!titles_exist()) {
    sql::Txn txn(con, "IMMEDIATE");
    if (!titles_exist()) con.exec(kCreateTitles);
    txn.commit();
  }
  // The same for the name table; names are worked out here, as SQL has no file-name split.
  auto has_names = con.prepare(kHasNames);
  const auto names_exist = [&] {
    has_names.reset();
    const bool yes = has_names.step() && has_names.int64(0) > 0;
    has_names.reset();
    return yes;
  };
  if (!names_exist()) {
    sql::Txn txn(con, "IMMEDIATE");
    if (!names_exist()) {
      con.exec(kCreateNames);
      auto ids = con.prepare(kSelectAllIds);
      auto insert = con.prepare(kInsertName);
      while (ids.step()) {
        insert.reset();
        insert.bind(1, ids.int64(0)).bind(2, scroll_name(ids.text_view(1)));
        insert.run();
      }
    }
    txn.commit();
  }
  schema_ready_.store(true);
}

sql::Db& ScrollIndex::db() {
  if (!db_) {
    ensure_schema();
    auto con = std::make_unique<sql::Db>(db_path_);
    con->exec(kDocsSchema);
    db_ = std::move(con);
  }
  return *db_;
}

void ScrollIndex::close_db() {
  readers_->close_all();
  std::lock_guard<std::recursive_mutex> g(lock_);
  db_.reset();  // the wrapper's close never throws; a failed close only leaks the handle
}

void ScrollIndex::shut_down() {
  // Set before reading the busy flag, while a load sets that flag before reading this one:
  // either the load sees the stop and never starts, or this sees the load and only tries.
  stopping_.store(true);
  readers_->close_all();
  if (!indexing_.load()) {
    close_db();
    return;
  }
  // The load holds the connection for its whole scan and ends at its next file; its commits
  // are durable, so leaving the handle open to the process exit loses nothing.
  std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
  if (g.owns_lock()) db_.reset();
}

bool ScrollIndex::next_document() const {
  if (document_hook_) document_hook_();
  return !stopping_.load();
}

LoadStats ScrollIndex::last_stats() const {
  std::lock_guard<std::mutex> g(stats_mu_);
  return last_;
}

void ScrollIndex::set_last(LoadStats s) {
  std::lock_guard<std::mutex> g(stats_mu_);
  last_ = std::move(s);
}

size_t ScrollIndex::cached_lists() const { return cache_->size(); }

std::shared_ptr<const std::vector<Document>> ScrollIndex::memory_snapshot() const {
  std::lock_guard<std::mutex> g(mem_mu_);
  return memory_;
}

size_t ScrollIndex::memory_size() const {
  std::lock_guard<std::mutex> g(mem_mu_);
  return memory_->size();
}

// The statements of the one-document write, prepared once per load, and the titles added
// since the last flush.
struct ScrollIndex::Writer {
  explicit Writer(sql::Db& con)
      : select_prior(con.prepare(kSelectPrior)),
        insert_doc(con.prepare(kInsertDoc)),
        delete_fts(con.prepare(kDeleteFts)),
        insert_fts(con.prepare(kInsertFts)),
        delete_title_doc(con.prepare(kDeleteTitleDoc)),
        insert_title(con.prepare(kInsertTitle)),
        insert_titles_fts(con.prepare(kInsertTitlesFts)),
        insert_title_doc(con.prepare(kInsertTitleDoc)),
        insert_name(con.prepare(kInsertName)),
        delete_name(con.prepare(kDeleteName)),
        delete_doc(con.prepare(kDeleteDoc)),
        title_id(con.prepare(kSelectTitleId)),
        title_in_use(con.prepare(kTitleInUse)),
        title_indexed(con.prepare(kTitleIndexed)),
        delete_title_fts(con.prepare(kDeleteTitleFts)),
        delete_title(con.prepare(kDeleteTitle)) {}

  std::optional<Prior> prior(const std::string& id) {
    select_prior.reset();
    select_prior.bind(1, id);
    std::optional<Prior> found;
    if (select_prior.step()) {
      found = Prior{select_prior.int64(0), select_prior.text(1),
                    select_prior.is_null(2) ? 0.0 : select_prior.real(2)};
    }
    select_prior.reset();
    return found;
  }
  // Binds the arguments in order, runs the statement and leaves it reset.
  template <class... Args>
  static void run(sql::Stmt& st, const Args&... args) {
    st.reset();
    int i = 0;
    (st.bind(++i, args), ...);
    st.run();
    st.reset();
  }
  // True when the bound look-up finds a row; leaves it reset.
  template <class... Args>
  static bool any(sql::Stmt& st, const Args&... args) {
    st.reset();
    int i = 0;
    (st.bind(++i, args), ...);
    const bool yes = st.step();
    st.reset();
    return yes;
  }

  sql::Stmt select_prior, insert_doc, delete_fts, insert_fts;
  sql::Stmt delete_title_doc, insert_title, insert_titles_fts, insert_title_doc;
  sql::Stmt insert_name, delete_name, delete_doc;
  sql::Stmt title_id, title_in_use, title_indexed, delete_title_fts, delete_title;
  std::unordered_set<int64_t> new_titles;  // without their full-text rows yet
};

void ScrollIndex::write_document(const Document& d, Writer& w) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  sql::Txn txn(db(), "IMMEDIATE");
  write_rows(d, w.prior(d.id), w);
  flush_titles(w, true);
  txn.commit();
  cache_->clear();
}

// The caller holds lock_ and the write transaction. The full-text write comes last: a
// statement after it would make the full-text table flush its pending rows early.
int64_t ScrollIndex::write_rows(const Document& d, const std::optional<Prior>& prior, Writer& w) {
  sql::Db& con = db();
  Json symbols = Json::array();
  for (const auto& s : d.symbols) symbols.push_back(s);
  w.insert_doc.reset();
  w.insert_doc.bind(1, d.id).bind(2, d.title).bind(3, d.series).bind(4, d.ts).bind(5, d.epoch);
  w.insert_doc.bind(6, json::dump(symbols)).bind(7, d.text);
  w.insert_doc.run();
  const int64_t rowid = con.last_insert_rowid();

  // The replaced row's links would be orphans: drop them by the old number. The new ones go
  // in the same commit, so a look-up by name or title never misses the document.
  if (prior) {
    Writer::run(w.delete_title_doc, prior->title, prior->rowid);
    Writer::run(w.delete_name, prior->rowid);
  }
  Writer::run(w.insert_title, d.title);
  if (con.changes() > 0) w.new_titles.insert(con.last_insert_rowid());
  Writer::run(w.insert_title_doc, d.title, rowid);
  Writer::run(w.insert_name, rowid, scroll_name(d.id));
  if (prior && prior->title != d.title) drop_title_if_unused(prior->title, w);
  if (prior) Writer::run(w.delete_fts, prior->rowid);
  w.insert_fts.reset();
  w.insert_fts.bind(1, rowid).bind(2, d.id).bind(3, d.title).bind(4, d.series).bind(5, d.text);
  w.insert_fts.run();
  return rowid;
}

// The caller holds lock_ and the write transaction.
void ScrollIndex::drop_title_if_unused(const std::string& title, Writer& w) {
  w.title_id.reset();
  w.title_id.bind(1, title);
  if (!w.title_id.step()) {
    w.title_id.reset();
    return;
  }
  const int64_t tid = w.title_id.int64(0);
  w.title_id.reset();
  if (Writer::any(w.title_in_use, tid)) return;
  // Deleting a row the full-text table never held would corrupt it.
  if (Writer::any(w.title_indexed, tid)) Writer::run(w.delete_title_fts, tid, title);
  w.new_titles.erase(tid);
  Writer::run(w.delete_title, tid);
}

// The caller holds lock_ and the write transaction.
void ScrollIndex::remove_rows(const std::vector<Prior>& gone, Writer& w) {
  for (const Prior& g : gone) {
    Writer::run(w.delete_doc, g.rowid);
    Writer::run(w.delete_title_doc, g.title, g.rowid);
    Writer::run(w.delete_name, g.rowid);
    drop_title_if_unused(g.title, w);
    Writer::run(w.delete_fts, g.rowid);
  }
}

void ScrollIndex::flush_titles(Writer& w, bool in_commit) {
  if (w.new_titles.empty()) return;
  std::string ids = "[";
  for (int64_t id : w.new_titles) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  w.new_titles.clear();
  if (in_commit) {
    Writer::run(w.insert_titles_fts, ids);
    return;
  }
  try {
    sql::Txn txn(db(), "IMMEDIATE");
    Writer::run(w.insert_titles_fts, ids);
    txn.commit();
  } catch (const std::exception& e) {
    // The next load finds these titles without full-text rows and writes them then.
    diag(kLogger, Level::Error, std::string("[INDEX][LINKS] failed: ") + e.what());
  }
}

void ScrollIndex::repair_links(Writer& w) {
  struct Unnamed {
    int64_t rowid;
    std::string id;
    std::string title;
  };
  std::vector<Unnamed> unnamed;
  try {
    sql::Db& con = db();
    auto without = con.prepare(kDocsWithoutNames);
    while (without.step()) unnamed.push_back({without.int64(0), without.text(1), without.text(2)});
    auto titles = con.prepare(kTitlesNotIndexed);
    while (titles.step()) w.new_titles.insert(titles.int64(0));
  } catch (const std::exception& e) {
    // The load goes on; the next one looks again.
    diag(kLogger, Level::Error, std::string("[INDEX][LINKS] could not look for missing links: ") + e.what());
    w.new_titles.clear();
    return;
  }
  if (unnamed.empty() && w.new_titles.empty()) return;
  diag(kLogger, Level::Warning,
       "[INDEX][LINKS] writing the title links and names of " + std::to_string(unnamed.size()) +
           " documents and " + std::to_string(w.new_titles.size()) + " titles");
  try {
    sql::Db& con = db();
    sql::Txn txn(con, "IMMEDIATE");
    for (const Unnamed& u : unnamed) {
      Writer::run(w.insert_title, u.title);
      if (con.changes() > 0) w.new_titles.insert(con.last_insert_rowid());
      Writer::run(w.insert_title_doc, u.title, u.rowid);
      Writer::run(w.insert_name, u.rowid, scroll_name(u.id));
    }
    flush_titles(w, true);
    txn.commit();
  } catch (const std::exception& e) {
    diag(kLogger, Level::Error, std::string("[INDEX][LINKS] failed: ") + e.what());
    w.new_titles.clear();
  }
}

long long ScrollIndex::load_index_from_folder(const std::string& root, const std::string& pattern) {
  if (indexing_.exchange(true)) {
    diag(kLogger, Level::Warning, "[INDEX] already running; skip");
    return 0;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{indexing_};
  if (stopping_.load()) return 0;
  return fts_ ? fts_load_folder(root, pattern) : fallback_load_folder(root, pattern);
}

// A follow_folder pass: how it tells the folder is still the one it began with, and what it did.
struct ScrollIndex::Follow {
  std::function<bool()> same_folder;
  FollowStats stats;
};

std::optional<FollowStats> ScrollIndex::follow_folder(const std::string& root,
                                                      const std::string& pattern,
                                                      const std::function<bool()>& same_folder) {
  if (indexing_.exchange(true)) {
    diag(kLogger, Level::Warning, "[INDEX] already running; skip");
    return std::nullopt;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{indexing_};
  Follow f{same_folder, {}};
  if (stopping_.load()) return f.stats;
  f.stats.updated = fts_ ? fts_load_folder(root, pattern, &f) : fallback_load_folder(root, pattern, &f);
  return f.stats;
}

long long ScrollIndex::fts_load_folder(const std::string& root, const std::string& pattern,
                                       Follow* follow) {
  diag(kLogger, Level::Info, "[INDEX][START] base=" + root + " pattern=" + pattern);
  const auto started = std::chrono::steady_clock::now();
  LoadStats s;
  long long removed = 0;

  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sql::Db& con = db();
    Writer writer(con);
    repair_links(writer);
    std::unordered_set<std::string> seen;
    std::vector<std::string> outside;  // ids that links outside the folder lead to
    const std::function<bool()> go_on = [this] { return next_document(); };
    const auto folded = [](std::string path) { return text::replace_all(path, kNestedScrolls, kScrolls); };
    const Walk walk = walk_folder(
        root, pattern, go_on, follow ? follow->same_folder : std::function<bool()>(),
        [&](const fs::path& p, const std::string& resolved) {
          ++s.considered;
          try {
            if (!has_scroll_suffix(p.filename().string())) {
              ++s.skipped;
              return;
            }
            const std::string id = folded(resolved);
            // A file that exists is kept even when it cannot be read this time.
            if (follow) seen.insert(id);
            const double ts = mtime_of(p);
            // One transaction both looks for the stored copy and replaces it.
            sql::Txn txn(con, "IMMEDIATE");
            const auto prior = writer.prior(id);
            if (prior && std::fabs(prior->ts - ts) < kSameMtime) {
              ++s.skipped;
              return;
            }
            const Document d = document_from_file(p, id, ts);
            write_rows(d, prior, writer);
            txn.commit();
            cache_->clear();
            if (writer.new_titles.size() >= kTitleBatch) flush_titles(writer);
            ++s.added;
            if (s.added <= kAddsLogged) diag(kLogger, Level::Info, "[INDEX][ADD] " + p.string());
          } catch (const std::exception& e) {
            ++s.failed;
            diag(kLogger, Level::Error, "[INDEX][FAIL] " + p.string() + " -> " + e.what());
          }
        },
        [&](const fs::path& link, const fs::path& target) {
          ++s.considered;
          ++s.skipped;
          log_outside(link);
          outside.push_back(folded(target.string()));
        });
    flush_titles(writer);
    try {
      // What such a link made an older version store is served no more.
      std::vector<Prior> leaked;
      for (const auto& id : outside) {
        if (auto prior = writer.prior(id)) leaked.push_back(std::move(*prior));
      }
      if (!leaked.empty()) {
        sql::Txn txn(con, "IMMEDIATE");
        remove_rows(leaked, writer);
        txn.commit();
        cache_->clear();
        removed += static_cast<long long>(leaked.size());
      }
    } catch (const std::exception& e) {
      diag(kLogger, Level::Error, std::string("[INDEX][SKIP] could not remove: ") + e.what());
    }
    if (follow) {
      follow->stats.complete = walk.whole && !stopping_.load();
      std::vector<std::string> unread;
      for (const auto& folder : walk.unread) unread.push_back(folded(folder + "/"));
      for (auto& folder : unread) folder.pop_back();
      if (follow->stats.complete) removed += remove_unseen(seen, unread, writer);
      follow->stats.removed = removed;
    }
  }

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.duration_sec = round_to(elapsed, 2);
  s.root = root;
  s.pattern = pattern;
  s.fts = true;
  set_last(s);

  print_line("[INDEX][SUMMARY] base=" + root + " pattern=" + pattern +
             " added=" + std::to_string(s.added) + " skipped=" + std::to_string(s.skipped) +
             " failed=" + std::to_string(s.failed) +
             " considered=" + std::to_string(s.considered) +
             " duration=" + format_double(s.duration_sec) + "s");
  // The watch's passes leave merging to the full-text table's automerge: a full merge rewrites
  // the whole index, which a pass that wrote one scroll must not pay for.
  if (!follow && (s.added > 0 || removed > 0)) merge_segments();
  // A separate short-lived connection: WAL lets it read beside the shared one.
  try {
    sql::Db counter(db_path_);
    auto st = counter.prepare(kCountDocs);
    long long total = st.step() ? st.int64(0) : 0;
    print_line("📚 Current index docs_total=" + std::to_string(total));
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ could not count docs: ") + e.what());
  }
  return s.added;
}

// The caller holds lock_. Reads every id first, then deletes the missing ones in one
// transaction, so a search sees all of them gone or none.
long long ScrollIndex::remove_unseen(const std::unordered_set<std::string>& keep,
                                     const std::vector<std::string>& unread, Writer& w) {
  sql::Db& con = db();
  const std::unordered_set<std::string_view> kept_folders(unread.begin(), unread.end());
  std::vector<Prior> gone;
  {
    auto all = con.prepare(kSelectIdsTitles);
    while (all.step()) {
      const std::string_view id = all.text_view(1);
      if (!keep.contains(std::string(id)) && !below_any(id, kept_folders))
        gone.push_back({all.int64(0), all.text(2), 0.0});
    }
  }
  if (gone.empty() || stopping_.load()) return 0;
  sql::Txn txn(con, "IMMEDIATE");
  remove_rows(gone, w);
  txn.commit();
  cache_->clear();
  return static_cast<long long>(gone.size());
}

// Each load leaves full-text segments behind, and a search seeks every segment once per term,
// so a long question over a many-segment index costs several times what it does over one. A
// merge rewrites the index once (0.15 s for 2,000 scrolls); readers keep their snapshot.
void ScrollIndex::merge_segments() {
  if (stopping_.load()) return;
  try {
    std::lock_guard<std::recursive_mutex> g(lock_);
    db().exec(kMergeSegments);
  } catch (const std::exception& e) {
    diag(kLogger, Level::Warning, std::string("[INDEX][MERGE] failed: ") + e.what());
  }
}

long long ScrollIndex::fallback_load_folder(const std::string& root, const std::string& pattern,
                                           Follow* follow) {
  diag(kLogger, Level::Info, "[INDEX][START][FALLBACK] base=" + root + " pattern=" + pattern);
  std::vector<Document> docs;
  std::unordered_set<std::string> ids;  // a link inside and its target are one document
  long long considered = 0;
  const std::function<bool()> go_on = [this] { return next_document(); };
  const Walk walk = walk_folder(
      root, pattern, go_on, follow ? follow->same_folder : std::function<bool()>(),
      [&](const fs::path& p, const std::string& resolved) {
        ++considered;
        if (!has_scroll_suffix(p.filename().string()) || !ids.insert(resolved).second) return;
        try {
          docs.push_back(document_from_file(p, resolved, mtime_of(p)));
        } catch (const std::exception& e) {
          diag(kLogger, Level::Error, "[INDEX][FAIL][FALLBACK] " + p.string() + " -> " + e.what());
        }
      },
      [&](const fs::path& link, const fs::path&) {
        ++considered;
        log_outside(link);
      });
  // A load cut short by the stop would leave a partial index for the last moments.
  if (stopping_.load()) return 0;
  const auto before = memory_snapshot();
  if (follow) {
    // A watched folder that could not be read whole keeps the list it had.
    follow->stats.complete = walk.whole;
    if (!walk.whole) return 0;
    // So do the scrolls below its subfolders that could not be read.
    const std::unordered_set<std::string_view> unread(walk.unread.begin(), walk.unread.end());
    for (const auto& d : *before)
      if (below_any(d.id, unread)) docs.push_back(d);
  }
  long long count = fallback_set_index(docs);
  if (follow) {
    std::unordered_set<std::string_view> now;
    const auto after = memory_snapshot();
    for (const auto& d : *after) now.insert(d.id);
    for (const auto& d : *before) follow->stats.removed += now.count(d.id) ? 0 : 1;
  }
  print_line("[INDEX][SUMMARY][FALLBACK] base=" + root + " pattern=" + pattern +
             " added=" + std::to_string(count) + " considered=" + std::to_string(considered));
  return count;
}

long long ScrollIndex::fallback_set_index(const std::vector<Document>& rows) {
  auto kept = std::make_shared<std::vector<Document>>();
  for (const auto& row : rows) {
    if (text::trim(row.text).empty()) continue;
    Document d = row;
    d.id = std::string(text::trim(d.id));
    if (d.id.empty()) d.id = "doc-" + std::to_string(kept->size() + 1);
    if (d.title.empty()) d.title = title_line(d.text);
    if (d.series.empty()) d.series = series_of_name(last_component(d.id));
    d.series = text::upper(d.series);
    kept->push_back(std::move(d));
  }
  const long long n = static_cast<long long>(kept->size());
  {
    std::lock_guard<std::mutex> g(mem_mu_);
    memory_ = std::move(kept);
  }
  LoadStats s;
  s.added = n;
  s.considered = n;
  s.fts = false;
  set_last(s);
  print_line("[INDEX][SUMMARY][FALLBACK] added=" + std::to_string(n));
  return n;
}

long long ScrollIndex::set_index(const Json& rows) {
  if (!fts_) {
    std::vector<Document> docs;
    if (rows.is_array()) {
      for (const auto& row : rows) {
        if (auto d = document_from_row(row, static_cast<long long>(docs.size()) + 1)) {
          docs.push_back(std::move(*d));
        }
      }
    }
    return fallback_set_index(docs);
  }
  long long written = 0;
  if (rows.is_array()) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Writer writer(db());
    for (const auto& row : rows) {
      if (auto d = document_from_row(row, written + 1)) {
        write_document(*d, writer);
        ++written;
      }
    }
  }
  LoadStats s;
  s.added = written;
  s.considered = written;
  s.fts = true;
  set_last(s);
  return written;
}

std::string ScrollIndex::document_id(const std::string& root, const std::string& path) const {
  // As the walk builds it: the resolved root joined with the path relative to the root.
  const fs::path base(root);
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(base));
  const std::string id = (resolved_root / fs::path(path).lexically_relative(base)).string();
  return fts_ ? text::replace_all(id, kNestedScrolls, kScrolls) : id;
}

Document ScrollIndex::load_file(const std::string& root, const std::string& path) {
  const fs::path p(path);
  Document d = document_from_file(p, document_id(root, path), mtime_of(p));
  if (!fts_) {
    std::lock_guard<std::mutex> g(mem_mu_);
    auto next = std::make_shared<std::vector<Document>>(*memory_);
    bool replaced = false;
    for (auto& old : *next) {
      if (old.id != d.id) continue;
      old = d;
      replaced = true;
    }
    if (!replaced) next->push_back(d);
    memory_ = std::move(next);
    return d;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  Writer writer(db());
  write_document(d, writer);
  return d;
}

bool ScrollIndex::remove_document(const std::string& id) {
  if (!fts_) {
    std::lock_guard<std::mutex> g(mem_mu_);
    auto next = std::make_shared<std::vector<Document>>();
    for (const auto& d : *memory_)
      if (d.id != id) next->push_back(d);
    const bool removed = next->size() != memory_->size();
    memory_ = std::move(next);
    return removed;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  sql::Db& con = db();
  Writer writer(con);
  sql::Txn txn(con, "IMMEDIATE");
  const auto prior = writer.prior(id);
  if (!prior) return false;
  remove_rows({*prior}, writer);
  txn.commit();
  cache_->clear();
  return true;
}

Json ScrollIndex::index_stats() {
  const bool busy = indexing();
  long long docs = 0;
  if (fts_) {
    ensure_schema();
    auto r = readers_->acquire();
    try {
      r->count_docs.reset();
      if (r->count_docs.step()) docs = r->count_docs.int64(0);
    } catch (const std::exception&) {
      docs = 0;
    }
  } else {
    docs = static_cast<long long>(memory_size());
  }
  Json j = Json::object();
  j["fts"] = fts_;
  j["db"] = db_path_;
  j["docs"] = docs;
  j["indexing"] = busy;
  j["last"] = last_stats().to_json();
  return j;
}

namespace {

// The search's match expression: every term a quoted phrase, OR-ed.
std::string match_expression(const std::vector<std::string>& terms) {
  std::string expr;
  for (const auto& t : terms) {
    if (!expr.empty()) expr += " OR ";
    expr += '"' + text::replace_all(t, "\"", "\"\"") + '"';
  }
  return expr;
}

}  // namespace

std::vector<Candidate> ScrollIndex::fts_search(const std::vector<std::string>& terms, size_t k) {
  std::vector<Candidate> rows;
  if (!fts_ || terms.empty()) return rows;
  ensure_schema();
  auto r = readers_->acquire();
  sql::Stmt& st = r->search;
  st.reset();
  st.bind(1, match_expression(terms)).bind(2, static_cast<int64_t>(4 * k));
  while (st.step()) {
    Candidate c = candidate_from_row(st);
    c.bm25 = st.is_null(7) ? 0.0 : st.real(7);
    rows.push_back(std::move(c));
  }
  st.reset();
  return rows;
}

ScrollIndex::Ranking ScrollIndex::rank_on(IndexReader& r, const std::string& expr, int64_t limit,
                                          bool use_cache) {
  std::string key;
  const bool cached = use_cache && cache_->enabled();
  // Read before this connection's snapshot begins: a list or key read in a snapshot older than
  // a commit is then refused by the clear that follows the commit.
  const uint64_t generation = cache_->generation();
  if (cached) {
    // Another connection's commit (a load in another process included) shows as a new data
    // version; a reader that has not looked before cannot tell, so it drops the cache too.
    r.data_version.reset();
    const int64_t version = r.data_version.step() ? r.data_version.int64(0) : -1;
    r.data_version.reset();
    if (version != r.seen_version) {
      cache_->clear();
      r.seen_version = version;
    }
    key = CandidateCache::key(expr, limit);
    if (auto hit = cache_->find(key)) return hit;
  }
  auto rows = std::make_shared<std::vector<Ranked>>();
  sql::Stmt& st = r.rank;
  st.reset();
  st.bind(1, expr).bind(2, limit);
  while (st.step()) rows->push_back(Ranked{st.int64(0), st.is_null(1) ? 0.0 : st.real(1), nullptr});
  st.reset();
  CandidateCache::ByRow<DocKey> read;
  if (cached) {
    std::vector<int64_t> rowids;
    rowids.reserve(rows->size());
    for (const Ranked& row : *rows) rowids.push_back(row.rowid);
    auto keys = cache_->find_keys(rowids);
    for (size_t i = 0; i < rows->size(); ++i) (*rows)[i].key = std::move(keys[i]);
  }
  for (Ranked& row : *rows) {
    if (row.key) continue;
    sql::Stmt& k = r.doc_key;
    k.reset();
    k.bind(1, row.rowid);
    auto doc = std::make_shared<DocKey>();
    // The full-text row's document is written in the same commit, so it is always there.
    if (k.step()) {
      doc->id = k.text(0);
      doc->series = k.text(1);
      doc->ts = k.is_null(2) ? 0.0 : k.real(2);
    }
    k.reset();
    row.key = doc;
    if (cached) read.emplace_back(row.rowid, std::move(doc));
  }
  Ranking shared = std::move(rows);
  if (cached) {
    cache_->put_keys(read, generation);
    cache_->put(key, shared, generation);
  }
  return shared;
}

ScrollIndex::Ranking ScrollIndex::fts_ranking(const std::vector<std::string>& terms, size_t k) {
  static const Ranking kNone = std::make_shared<const std::vector<Ranked>>();
  if (!fts_ || terms.empty()) return kNone;
  ensure_schema();
  auto r = readers_->acquire();
  return rank_on(*r, match_expression(terms), static_cast<int64_t>(4 * k), true);
}

std::vector<std::shared_ptr<const Candidate>> ScrollIndex::fts_ranked(
    const std::vector<std::string>& terms, size_t k, const Choose& choose) {
  static const Ranking kNone = std::make_shared<const std::vector<Ranked>>();
  if (!fts_ || terms.empty()) {
    choose(kNone);
    return {};
  }
  const std::string expr = match_expression(terms);
  const auto limit = static_cast<int64_t>(4 * k);
  ensure_schema();
  auto r = readers_->acquire();
  const uint64_t generation = cache_->generation();  // before the snapshot, as in rank_on
  // One snapshot for the ranking and the documents: a commit between them would replace the
  // rows that were ranked.
  sql::Txn snapshot(r->con);
  sql::Stmt& st = r->doc_by_rowid;
  std::vector<std::shared_ptr<const Candidate>> out;
  CandidateCache::ByRow<Candidate> read;
  for (const bool use_cache : {true, false}) {
    const Ranking ranking = rank_on(*r, expr, limit, use_cache);
    const std::vector<const Ranked*> picked = choose(ranking);
    out.assign(picked.size(), nullptr);
    if (use_cache) {
      std::vector<int64_t> rowids;
      rowids.reserve(picked.size());
      for (const Ranked* row : picked) rowids.push_back(row->rowid);
      out = cache_->find_windows(rowids);
    }
    read.clear();
    bool whole = true;
    for (size_t i = 0; i < picked.size(); ++i) {
      const Ranked& row = *picked[i];
      if (!out[i]) {
        st.reset();
        st.bind(1, row.rowid);
        if (st.step()) out[i] = std::make_shared<const Candidate>(candidate_from_row(st, true));
        if (out[i] && use_cache) read.emplace_back(row.rowid, out[i]);
      }
      // A row number taken again by another document (the last one removed, then a new one).
      if (!out[i] || out[i]->id != row.key->id) whole = false;
    }
    st.reset();
    // A fresh ranking read in this snapshot always finds its documents; a cached one may come
    // from a snapshot newer than this one, and is then ranked again here.
    if (whole) break;
  }
  snapshot.commit();
  cache_->put_windows(read, generation);
  return out;
}

std::vector<Candidate> ScrollIndex::fallback_search(const std::vector<std::string>& terms,
                                                    size_t k) const {
  std::shared_ptr<const std::vector<Document>> snapshot;
  {
    std::lock_guard<std::mutex> g(mem_mu_);
    snapshot = memory_;
  }
  std::vector<Candidate> out;
  if (terms.empty()) {
    for (size_t i = 0; i < snapshot->size() && i < k; ++i) out.push_back(Candidate{(*snapshot)[i], {}});
    return out;
  }
  const std::unordered_set<std::string_view> term_set(terms.begin(), terms.end());
  std::vector<std::pair<long long, size_t>> hits;  // count, index
  for (size_t i = 0; i < snapshot->size(); ++i) {
    long long n = count_tokens(word_tokens((*snapshot)[i].text), term_set);
    if (n > 0) hits.emplace_back(n, i);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < hits.size() && i < 4 * k; ++i) {
    out.push_back(Candidate{(*snapshot)[hits[i].second], {}});
  }
  return out;
}

void ScrollIndex::with_reader(const std::function<void(IndexReader&)>& use) {
  ensure_schema();
  auto r = readers_->acquire();
  use(*r);
}

std::optional<Candidate> ScrollIndex::get_by_id(const std::string& doc_id) {
  if (!fts_ || doc_id.empty()) return std::nullopt;
  ensure_schema();
  auto r = readers_->acquire();
  sql::Stmt& st = r->by_id;
  st.reset();
  st.bind(1, doc_id);
  std::optional<Candidate> out;
  if (st.step()) out = candidate_from_row(st);
  st.reset();
  return out;
}

std::optional<Candidate> ScrollIndex::resolve_pin(const std::string& pin) {
  if (auto exact = get_by_id(pin)) return exact;
  if (!fts_ || pin.empty()) return std::nullopt;
  std::vector<std::string> ids;
  {
    auto r = readers_->acquire();
    sql::Stmt& st = r->ids_by_name_part;
    st.reset();
    st.bind(1, pin);
    while (st.step()) {
      std::string id = st.text(0);
      if (scroll_name(id) == pin) ids.push_back(std::move(id));
    }
    st.reset();
  }
  std::optional<Candidate> best;
  for (const auto& id : ids) {
    auto c = get_by_id(id);
    if (!c) continue;
    // Most recently modified wins; equal times fall back to the smaller id for a stable pick.
    if (!best || c->ts > best->ts || (c->ts == best->ts && c->id < best->id)) best = std::move(c);
  }
  return best;
}

ScrollIndex& scroll_index() {
  static ScrollIndex instance(env_str("RETRIEVER_DB", kDefaultDbPath), ScrollIndex::fts5_probe,
                              env_bool("RETRIEVER_CACHE", true) ? ScrollIndex::kCacheEntries : 0);
  return instance;
}

}  // namespace sg::index
