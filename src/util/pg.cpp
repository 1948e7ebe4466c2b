#include "util/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace sg::pg {

namespace {

constexpr const char* kConnectTimeoutSecs = "5";
constexpr const char* kMask = "***";
// Every parameter named so ("password", "sslpassword", ...) holds a secret.
constexpr std::string_view kPasswordSuffix = "password";
// Every pooled connection: UTC timestamps, and waits bounded as on the SQLite files, whose
// busy time-out is 5 s: a lock (a table, a row, an advisory lock) is waited for at most
// kLockTimeoutMs and any statement runs at most kStatementTimeoutMs, then fails.
const std::string kSessionSetup = "SET TIME ZONE 'UTC'; SET lock_timeout = " +
                                  std::to_string(kLockTimeoutMs) + "; SET statement_timeout = " +
                                  std::to_string(kStatementTimeoutMs);
// Schema creation waits longer, for its own transaction only: replicas starting together
// queue on the schema lock, and a table being altered holds its lock while it is rewritten.
constexpr const char* kSchemaTimeouts = "SET LOCAL lock_timeout = 60000; SET LOCAL statement_timeout = 120000";
// Key of the transaction-level advisory lock that schema creation holds (a number of our own).
constexpr int64_t kSchemaLock = 0x5347'0001;

// Type oids of the columns read as numbers (catalog pg_type).
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kFloat4Oid = 700;
constexpr unsigned kFloat8Oid = 701;
constexpr unsigned kNumericOid = 1700;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Where the URL's authority ("user:password@host:port") starts and ends.
std::pair<size_t, size_t> authority(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  const size_t begin = scheme + 3;
  size_t end = url.find_first_of("/?", begin);
  if (end == std::string_view::npos) end = url.size();
  return {begin, end};
}

int hex_value(char c);
std::string percent_decoded(std::string_view s);

// Whether a query parameter's name (percent-decoded, as libpq reads it, in any letter case)
// ends in "password".
bool secret_param(std::string_view name) {
  std::string n = percent_decoded(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n.size() >= kPasswordSuffix.size() &&
         std::string_view(n).substr(n.size() - kPasswordSuffix.size()) == kPasswordSuffix;
}

// The password's place in the URL: in the authority, and as query parameters.
struct Span {
  size_t pos = std::string_view::npos;
  size_t len = 0;
};
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> out;
  const size_t begin = authority(url).first;
  // Up to the last "@" of the whole URL: a password may hold a raw "/", "?" or "@", and
  // masking too much is harmless where masking too little shows a secret.
  const size_t at = url.rfind('@');
  if (at != std::string_view::npos && at > begin) {
    const size_t colon = url.substr(0, at).find(':', begin);
    if (colon != std::string_view::npos) out.push_back({colon + 1, at - colon - 1});
  }
  const size_t q = url.find('?', begin);
  if (q != std::string_view::npos) {
    for (size_t p = q + 1; p < url.size();) {
      size_t amp = url.find('&', p);
      if (amp == std::string_view::npos) amp = url.size();
      const std::string_view item = url.substr(p, amp - p);
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos && secret_param(item.substr(0, eq))) {
        const size_t vpos = p + eq + 1;
        out.push_back({vpos, amp - vpos});
      }
      p = amp + 1;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
}

// libpq's message with the password (as written and decoded) taken out, one line.
std::string scrubbed(std::string msg, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) replace_all(msg, s, kMask);
  // One line: libpq ends lines with a newline and indents hints with a tab.
  std::string out;
  for (char c : msg) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> secrets_of(std::string_view url) {
  std::vector<std::string> out;
  for (const Span& s : password_spans(url)) {
    if (s.len == 0) continue;
    std::string raw(url.substr(s.pos, s.len));
    std::string decoded = percent_decoded(raw);
    // The longer first, so a decoded form inside the raw one leaves no piece behind.
    if (decoded != raw) out.push_back(decoded);
    out.insert(out.begin(), std::move(raw));
  }
  return out;
}

}  // namespace

bool is_pg_url(std::string_view url) {
  return starts_with(url, "postgresql://") || starts_with(url, "postgres://");
}

std::string mask_url(std::string_view url) {
  std::string out(url);
  auto spans = password_spans(url);
  // Overlapping spans (a password with a raw "@" in the query) become one.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.pos <= merged.back().pos + merged.back().len) {
      merged.back().len = std::max(merged.back().len, s.pos + s.len - merged.back().pos);
    } else {
      merged.push_back(s);
    }
  }
  // From the back, so earlier positions stay valid.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) out.replace(it->pos, it->len, kMask);
  return out;
}

Param param(std::string_view v) { return std::string(v); }
Param param(const std::string& v) { return v; }
Param param(const char* v) { return std::string(v); }
Param param(int64_t v) { return std::to_string(v); }
Param param(int v) { return std::to_string(v); }
Param param(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return std::string(buf);
}
Param param(bool v) { return std::string(v ? "true" : "false"); }
Param param(std::nullopt_t) { return std::nullopt; }

// ---- Result -------------------------------------------------------------------------

Result::~Result() {
  if (r_) PQclear(r_);
}
int Result::rows() const { return PQntuples(r_); }
int Result::columns() const { return PQnfields(r_); }
int64_t Result::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}
bool Result::is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
std::string Result::text(int row, int col) const {
  if (is_null(row, col)) return {};
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}
std::optional<std::string> Result::opt_text(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return text(row, col);
}
int64_t Result::int64(int row, int col) const {
  return is_null(row, col) ? 0 : std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}
double Result::real(int row, int col) const {
  return is_null(row, col) ? 0.0 : std::strtod(PQgetvalue(r_, row, col), nullptr);
}
std::string Result::column_name(int col) const { return PQfname(r_, col); }
char Result::kind(int col) const {
  switch (PQftype(r_, col)) {
    case kInt2Oid: case kInt4Oid: case kInt8Oid: return 'i';
    case kFloat4Oid: case kFloat8Oid: case kNumericOid: return 'f';
    default: return 't';
  }
}

// ---- Conn ---------------------------------------------------------------------------

Conn::Conn(const std::string& url) {
  // Later entries win, so the URL's own settings override ours. Over TCP, a server that
  // vanished without closing (a cut network) fails a waiting statement within about half a
  // minute instead of holding a worker for the system's quarter of an hour.
  const char* keys[] = {"connect_timeout", "client_encoding", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSecs, "UTF8", "10", "5", "3", "30000", url.c_str(),
                          nullptr};
  c_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  const auto secrets = secrets_of(url);
  if (!c_ || PQstatus(c_) != CONNECTION_OK) {
    std::string why = c_ ? scrubbed(PQerrorMessage(c_), secrets) : "out of memory";
    if (c_) PQfinish(c_);
    c_ = nullptr;
    throw PgError("cannot connect to " + mask_url(url) + ": " + why, "", true);
  }
  secrets_ = secrets;
  // Notices ("relation already exists, skipping") are not errors, and nothing here prints.
  PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
}

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

void Conn::fail(pg_result* r, std::string_view what) {
  std::string state;
  std::string msg;
  if (r) {
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = s;
    msg = PQresultErrorMessage(r);
    PQclear(r);
  }
  if (msg.empty()) msg = PQerrorMessage(c_);
  const bool lost = PQstatus(c_) != CONNECTION_OK;
  throw PgError(std::string(what) + ": " + scrubbed(std::move(msg), secrets_), std::move(state),
                lost);
}

void Conn::exec(std::string_view sql) {
  pg_result* r = PQexec(c_, std::string(sql).c_str());
  const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r, "postgresql");
  PQclear(r);
}

const std::string& Conn::prepared_name(std::string_view sql) {
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) {
    std::string name = "sg" + std::to_string(prepared_.size() + 1);
    pg_result* r = PQprepare(c_, name.c_str(), std::string(sql).c_str(), 0, nullptr);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) fail(r, "postgresql prepare");
    PQclear(r);
    it = prepared_.emplace(std::string(sql), std::move(name)).first;
  }
  return it->second;
}

namespace {
// Text values as libpq takes them; a text holding a NUL byte would be cut there silently.
std::vector<const char*> value_pointers(const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p && p->find('\0') != std::string::npos) {
      throw PgError("postgresql: a text value holds a NUL character", "22021", false);
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}
}  // namespace

std::vector<Result> Conn::batch(const std::vector<Statement>& statements) {
  // Everything that can be refused here is, before the first statement goes out.
  std::vector<const std::string*> names;
  std::vector<std::vector<const char*>> values;
  for (const auto& st : statements) {
    names.push_back(&prepared_name(st.sql));
    values.push_back(value_pointers(st.params));
  }
  if (PQenterPipelineMode(c_) != 1) fail(nullptr, "postgresql pipeline");
  bool sent = true;
  for (size_t i = 0; i < statements.size() && sent; ++i) {
    sent = PQsendQueryPrepared(c_, names[i]->c_str(), static_cast<int>(values[i].size()),
                               values[i].data(), nullptr, nullptr, 0) == 1;
  }
  sent = sent && PQpipelineSync(c_) == 1;
  std::vector<Result> out;
  pg_result* first_error = nullptr;
  // Every answer is read, then the sync, so the connection leaves pipeline mode clean.
  while (sent) {
    pg_result* r = PQgetResult(c_);
    if (!r) {
      if (PQstatus(c_) != CONNECTION_OK) break;
      continue;  // the end of one statement's answers
    }
    const auto st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.emplace_back(r);
    } else if (st == PGRES_PIPELINE_ABORTED || first_error) {
      PQclear(r);
    } else {
      first_error = r;
    }
  }
  PQexitPipelineMode(c_);
  if (first_error || !sent || out.size() != statements.size()) fail(first_error, "postgresql");
  return out;
}

Result Conn::query(std::string_view sql, const std::vector<Param>& params) {
  const std::string& name = prepared_name(sql);
  const auto values = value_pointers(params);
  pg_result* r = PQexecPrepared(c_, name.c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0);
  const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r, "postgresql");
  return Result(r);
}

bool Conn::usable() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

bool Conn::quiet() const {
  const int fd = PQsocket(c_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool Conn::in_transaction() const { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

// ---- Pool ---------------------------------------------------------------------------

Pool::Pool(std::string url, Setup setup, size_t max_open, int wait_ms)
    : url_(std::move(url)),
      display_(mask_url(url_)),
      setup_(std::move(setup)),
      max_open_(max_open == 0 ? 1 : max_open),
      wait_ms_(wait_ms) {}

Pool::Lease::~Lease() {
  if (pool_ && c_) pool_->give_back(std::move(c_));
}

Pool::Lease Pool::lease() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->usable() && c->quiet()) return Lease(*this, std::move(c));
      // Closed by the server while idle (a restart, an administrator): drop it.
      --open_;
      lk.unlock();
      c.reset();
      lk.lock();
    }
    if (open_ < max_open_) {
      ++open_;
      lk.unlock();
      try {
        auto c = std::make_unique<Conn>(url_);
        if (setup_) setup_(*c);
        return Lease(*this, std::move(c));
      } catch (...) {
        lk.lock();
        --open_;
        cv_.notify_one();
        throw;
      }
    }
    if (!cv_.wait_until(lk, deadline, [&] { return !idle_.empty() || open_ < max_open_; })) {
      throw PgError("no connection to " + display_ + " came free within " +
                        std::to_string(wait_ms_) + " ms",
                    "", false);
    }
  }
}

void Pool::give_back(std::unique_ptr<Conn> c) {
  const bool keep = c->usable() && !c->in_transaction();
  {
    std::lock_guard lk(mu_);
    if (keep) idle_.push_back(std::move(c));
    else --open_;
  }
  cv_.notify_one();
  // A connection not kept closes here, outside the lock.
}

std::shared_ptr<Pool> shared_pool(const std::string& url) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Pool>> pools;
  std::lock_guard lk(mu);
  if (auto p = pools[url].lock()) return p;
  auto pool = std::make_shared<Pool>(url, [](Conn& c) { c.exec(kSessionSetup); });
  (void)pool->lease();
  pools[url] = pool;
  return pool;
}

void ensure_schema(Pool& pool, const char* schema) {
  auto c = pool.lease();
  Txn txn(*c);
  c->exec(kSchemaTimeouts);
  c->run("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
  c->exec(schema);
  txn.commit();
}

// ---- Txn ----------------------------------------------------------------------------

Txn::Txn(Conn& c, std::string_view begin) : c_(c) { c_.exec(begin); }

Txn::~Txn() {
  if (done_) return;
  try {
    c_.exec("ROLLBACK");
  } catch (const PgError&) {
    // The connection is gone or broken; its lease closes it.
  }
}

void Txn::commit() {
  done_ = true;  // a failed COMMIT ends the transaction too
  c_.exec("COMMIT");
}

}  // namespace sg::pg
