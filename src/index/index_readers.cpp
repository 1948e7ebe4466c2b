#include "index/index_readers.h"

#include "index/index_sql.h"

namespace sg::index {

namespace {

constexpr const char* kSelectById =
    "SELECT id,title,series,ts,epoch,symbols,text FROM docs WHERE id=?";
// Ids that may belong to a scroll-name pin (the exact file-name test is done in code). Only the
// id is read, so the scan runs over the primary-key index, not over the documents.
constexpr const char* kSelectIdsByNamePart = "SELECT id FROM docs WHERE instr(id, ?) > 0";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kRefById = "SELECT id, title, series FROM docs WHERE id=?";
constexpr const char* kRefByRowid = "SELECT id, title, series FROM docs WHERE rowid=?";
constexpr const char* kSeriesAfter =
    "SELECT id, title, series FROM docs WHERE series=? AND id>? ORDER BY id LIMIT ?";
constexpr const char* kSeriesBefore =
    "SELECT id, title, series FROM docs WHERE series=? AND id<? ORDER BY id DESC LIMIT ?";
constexpr const char* kTitleWord = "SELECT rowid FROM titles_fts WHERE titles_fts MATCH ?";
// The first documents, in row order, bearing any of a JSON array of title ids.
constexpr const char* kTitleDocs =
    "SELECT doc, title_id FROM title_docs WHERE title_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY doc LIMIT ?";
// The most recently indexed document of a name: a replaced document gets a new, higher row.
constexpr const char* kByName =
    "SELECT d.id, d.title, d.series, d.ts, d.epoch, d.symbols, d.text "
    "FROM doc_names n JOIN docs d ON d.rowid = n.doc WHERE n.name = ? "
    "ORDER BY n.doc DESC LIMIT 1";
// Each name once, with the document a look-up of it finds, in name order.
constexpr const char* kNamesPage =
    "SELECT n.name, d.title, d.epoch "
    "FROM (SELECT name, max(doc) AS doc FROM doc_names GROUP BY name ORDER BY name "
    "      LIMIT ? OFFSET ?) n JOIN docs d ON d.rowid = n.doc ORDER BY n.name";
// Every name (of the series that begin with ?1; an empty ?1 begins every one) in name or in title order; the caller pages.
constexpr const char* kNamesByName =
    "SELECT n.name, d.title, d.epoch "
    "FROM (SELECT name, max(doc) AS doc FROM doc_names GROUP BY name) n "
    "JOIN docs d ON d.rowid = n.doc WHERE substr(d.series, 1, length(?1)) = ?1 "
    "ORDER BY n.name LIMIT ?2 OFFSET ?3";
constexpr const char* kNamesByTitle =
    "SELECT n.name, d.title, d.epoch "
    "FROM (SELECT name, max(doc) AS doc FROM doc_names GROUP BY name) n "
    "JOIN docs d ON d.rowid = n.doc WHERE substr(d.series, 1, length(?1)) = ?1 "
    "ORDER BY d.title, n.name LIMIT ?2 OFFSET ?3";
constexpr const char* kTitleByName =
    "SELECT d.title FROM doc_names n JOIN docs d ON d.rowid = n.doc WHERE n.name = ? "
    "ORDER BY n.doc DESC LIMIT 1";

// Readers never write: a stray write through one would bypass the load's single writer.
// Each reader keeps its own page cache, one per searching thread; a small one bounds their
// sum, and the file's pages stay in the system's cache either way.
sql::Db open_read_only(const std::string& path) {
  sql::Db con(path);
  con.exec(schema::kReaderPragmas);
  return con;
}

}  // namespace

IndexReader::IndexReader(const std::string& path)
    : con(open_read_only(path)),
      search(con.prepare(schema::kSearch)),
      rank(con.prepare(schema::kRank)),
      doc_key(con.prepare(schema::kDocKey)),
      doc_by_rowid(con.prepare(schema::kDocByRowid)),
      by_id(con.prepare(kSelectById)),
      ids_by_name_part(con.prepare(kSelectIdsByNamePart)),
      count_docs(con.prepare(kCountDocs)),
      data_version(con.prepare(kDataVersion)),
      ref_by_id(con.prepare(kRefById)),
      ref_by_rowid(con.prepare(kRefByRowid)),
      series_after(con.prepare(kSeriesAfter)),
      series_before(con.prepare(kSeriesBefore)),
      title_word(con.prepare(kTitleWord)),
      title_docs(con.prepare(kTitleDocs)),
      by_name(con.prepare(kByName)),
      names_page(con.prepare(kNamesPage)),
      names_by_name(con.prepare(kNamesByName)),
      names_by_title(con.prepare(kNamesByTitle)),
      title_by_name(con.prepare(kTitleByName)) {}

IndexReaders::IndexReaders(std::string path) : path_(std::move(path)) {}

IndexReaders::Lease::~Lease() { owner_.give_back(std::move(reader_), epoch_); }

IndexReaders::Lease IndexReaders::acquire() {
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> g(mu_);
    epoch = epoch_;
    if (!idle_.empty()) {
      auto r = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(r), epoch);
    }
  }
  return Lease(*this, std::make_unique<IndexReader>(path_), epoch);
}

void IndexReaders::give_back(std::unique_ptr<IndexReader> r, uint64_t epoch) {
  if (!r) return;
  // A statement left mid-row would hold its read snapshot open.
  r->search.reset();
  r->rank.reset();
  r->doc_key.reset();
  r->doc_by_rowid.reset();
  r->by_id.reset();
  r->ids_by_name_part.reset();
  r->count_docs.reset();
  r->data_version.reset();
  for (sql::Stmt* st : {&r->ref_by_id, &r->ref_by_rowid, &r->series_after, &r->series_before,
                        &r->title_word, &r->title_docs, &r->by_name, &r->names_page,
                        &r->names_by_name, &r->names_by_title, &r->title_by_name})
    st->reset();
  std::lock_guard<std::mutex> g(mu_);
  if (epoch == epoch_) idle_.push_back(std::move(r));
}

void IndexReaders::close_all() {
  std::vector<std::unique_ptr<IndexReader>> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++epoch_;
    closing.swap(idle_);
  }
}

size_t IndexReaders::idle() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size();
}

}  // namespace sg::index
