/*
 * Provides the HTTP layer's request helpers, input validation, error responses, route registration
 * and streamed response bodies. BodyReader and QueryReader read fields one at a time and return
 * the default for a bad or missing value. For each problem they record a 422 entry with loc, msg
 * and type, and finish() then throws them all at once as an HttpError. error_response turns any
 * exception into a JSON detail response or a plain 500. BodyStream hands pieces from a writer to a
 * reader that is woken to take them. ClientGone and BodyStream both record a client's disconnect
 * and run a registered callback once.
 */
#include "core/web.h"

#include <algorithm>

#include "core/event_log.h"
#include "util/json_depth.h"
#include "util/text.h"

namespace sg::web {
namespace {

constexpr const char* kMsgMissing = "Field required";
constexpr const char* kMsgString = "Input should be a valid string";
constexpr const char* kMsgBool = "Input should be a valid boolean";
constexpr const char* kMsgBoolParsing = "Input should be a valid boolean, unable to interpret input";
constexpr const char* kMsgIntParsing =
    "Input should be a valid integer, unable to parse string as an integer";
constexpr const char* kMsgJsonInvalid = "JSON decode error";
constexpr const char* kMsgNotObject =
    "Input should be a valid dictionary or object to extract fields from";

// Only spaces and tabs are removed; other whitespace stays part of the cookie name or value.
std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Position of a JSON syntax error in code points, as the 422 entry reports it. A body nested
// too deeply fails at the bracket that passes the limit, unless a syntax error comes first:
// only the text before that bracket is read, so the error is at its end or earlier.
long long json_error_position(std::string_view body) {
  // For a body that is too deep, only the text before the bracket that passes the limit is parsed.
  if (auto deep = json::too_deep_at(body)) body = body.substr(0, *deep);
  try {
    Json ignored = Json::parse(body.begin(), body.end());
    (void)ignored;
  } catch (const Json::parse_error& e) {
    // nlohmann reports the last byte it read; the position wanted is where the failing token
    // starts, so step back over the token it quotes ("last read: '<token>'").
    size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    // A token of 3 bytes whose last byte is at e.byte 10 gives byte 7, the 0-based offset where
    // that token starts.
    std::string_view what = e.what();
    size_t mark = what.find("last read: '");
    if (mark != std::string_view::npos) {
      std::string_view tok = what.substr(mark + 12);
      size_t end = tok.rfind('\'');
      tok = end == std::string_view::npos ? tok : tok.substr(0, end);
      // "<end of input>" is not a token in the body, and a quoted token longer than e.byte cannot
      // be stepped back over; both keep e.byte - 1.
      if (tok != "<end of input>" && !tok.empty() && tok.size() <= e.byte) byte = e.byte - tok.size();
    }
    // The position is clamped to the body, which matters when the body was cut at the depth limit.
    byte = std::min(byte, body.size());
    // The byte offset is converted to code points, so a two-byte "é" before the error counts once.
    return static_cast<long long>(text::length(body.substr(0, byte)));
  } catch (...) {
  }
  // nlohmann rejects invalid UTF-8 in its lexer; anything else it accepted is not an error here.
  return 0;
}

// These lists are compared after ASCII lower-casing, so "TRUE" and "Off" are accepted too.
const char* lower_truth[] = {"true", "1", "yes", "on"};
const char* lower_false[] = {"false", "0", "no", "off"};

}  // namespace

// The match is exact, so callers must pass the name in lower case; the first matching header wins.
std::optional<std::string> Request::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

// Every pair is scanned and the last occurrence wins: ?a=1&a=2 gives "2".
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : query) {
    if (k == name) found = v;
  }
  return found;
}

// For example, with "a=1; b=\"x\"; a=2", cookie("a") gives "2" and cookie("b") gives "x".
std::optional<std::string> Request::cookie(std::string_view name) const {
  auto raw = header("cookie");
  if (!raw) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& chunk : text::split(*raw, ";")) {
    std::string_view c = chunk;
    std::string_view key, val;
    size_t eq = c.find('=');
    // A chunk with no "=" can only match a lookup for the empty name.
    if (eq == std::string_view::npos) {
      val = c;  // a chunk without "=" is a value with an empty name
    } else {
      key = c.substr(0, eq);
      val = c.substr(eq + 1);
    }
    key = strip_blanks(key);
    val = strip_blanks(val);
    if (key != name) continue;
    // Only one pair of surrounding double quotes is removed, and only when both ends have one.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    found = std::string(val);  // the last occurrence wins
  }
  return found;
}

Response json_response(const Json& body, int status) {
  Response r;
  r.status = status;
  r.body = json::dump_compact(body);
  return r;
}

Response detail_response(int status, std::string_view message) {
  return json_response(Json{{"detail", std::string(message)}}, status);
}

Json validation_entry(Json loc, std::string_view msg, std::string_view type) {
  return Json{{"loc", std::move(loc)}, {"msg", std::string(msg)}, {"type", std::string(type)}};
}

// ---- BodyReader ----------------------------------------------------------------------

BodyReader::BodyReader(const Request& req) {
  // Each of these three failures records one entry and leaves parsed_ false, so later field reads
  // return their defaults without adding entries.
  if (req.body.empty()) {
    problems_.push_back(validation_entry(Json::array({"body"}), kMsgMissing, "missing"));
    return;
  }
  auto parsed = json::parse(req.body);
  // The entry's loc holds the code-point position of the syntax error after "body".
  if (!parsed) {
    problems_.push_back(validation_entry(Json::array({"body", json_error_position(req.body)}),
                                         kMsgJsonInvalid, "json_invalid"));
    return;
  }
  // A valid body that is not an object, such as [1] or "x", is rejected as a whole.
  if (!parsed->is_object()) {
    problems_.push_back(validation_entry(Json::array({"body"}), kMsgNotObject, "model_attributes_type"));
    return;
  }
  body_ = std::move(*parsed);
  parsed_ = true;
}

// A nullopt default makes the field required: when it is missing, a "missing" entry is added and
// nullopt is returned.
std::optional<std::string> BodyReader::str(const char* field, std::optional<std::string> def) {
  if (!parsed_) return def;
  auto it = body_.find(field);
  if (it == body_.end()) {
    if (!def) problems_.push_back(validation_entry(Json::array({"body", field}), kMsgMissing, "missing"));
    return def;
  }
  if (!it->is_string()) {
    problems_.push_back(validation_entry(Json::array({"body", field}), kMsgString, "string_type"));
    return def;
  }
  return it->get<std::string>();
}

// The check is strict: only JSON true and false are accepted, so the text "true" or the number 1
// adds a bool_type entry.
bool BodyReader::boolean(const char* field, bool def) {
  if (!parsed_) return def;
  auto it = body_.find(field);
  if (it == body_.end()) return def;
  if (!it->is_boolean()) {
    problems_.push_back(validation_entry(Json::array({"body", field}), kMsgBool, "bool_type"));
    return def;
  }
  return it->get<bool>();
}

// The raw value is returned without any type check; a missing field, or an unparsed body, gives
// null.
Json BodyReader::any(const char* field) {
  if (!parsed_) return nullptr;
  auto it = body_.find(field);
  return it == body_.end() ? Json(nullptr) : *it;
}

// Entries appear in the order the fields were read; call this after the last read so that all
// problems are reported together.
void BodyReader::finish() const {
  if (!problems_.empty()) throw HttpError(422, problems_);
}

// ---- QueryReader ---------------------------------------------------------------------

bool QueryReader::boolean(const char* name, bool def) {
  // A missing parameter is not a problem here; it just yields the default.
  auto v = req_.query_param(name);
  if (!v) return def;
  std::string low = text::ascii_lower(*v);
  for (const char* t : lower_truth) {
    if (low == t) return true;
  }
  for (const char* f : lower_false) {
    if (low == f) return false;
  }
  problems_.push_back(validation_entry(Json::array({"query", name}), kMsgBoolParsing, "bool_parsing"));
  return def;
}

long long QueryReader::integer(const char* name, long long def) {
  auto v = req_.query_param(name);
  if (!v) return def;
  // Whatever parse_int rejects is recorded as int_parsing and yields the default.
  if (auto n = parse_int(*v)) return *n;
  problems_.push_back(validation_entry(Json::array({"query", name}), kMsgIntParsing, "int_parsing"));
  return def;
}

std::optional<std::string> QueryReader::str(const char* name) { return req_.query_param(name); }

void QueryReader::finish() const {
  if (!problems_.empty()) throw HttpError(422, problems_);
}

Response error_response(std::exception_ptr e) {
  try {
    // A null exception pointer rethrows nothing and falls through to the plain 500, and nothing is
    // logged.
    if (e) std::rethrow_exception(e);
  } catch (const HttpError& err) {
    // An HttpError keeps its own status, and its detail may be a text or the list of 422 entries.
    return json_response(Json{{"detail", err.detail}}, err.status);
  } catch (const std::exception& err) {
    // The message of any other exception is logged but not sent, and the client gets a generic
    // 500.
    diag("http", Level::Error, std::string("Exception in request handler: ") + err.what());
  } catch (...) {
    diag("http", Level::Error, "Exception in request handler");
  }
  Response r;
  r.status = 500;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "Internal Server Error";
  return r;
}

// ---- Routes --------------------------------------------------------------------------

void Routes::add(std::vector<std::string> methods, std::string path, Handler h, bool prefix) {
  // A plain route has no async handler; add_async below sets only the async handler and never
  // matches by prefix.
  routes_.push_back(Route{std::move(methods), std::move(path), std::move(h), nullptr, prefix});
}

void Routes::add_async(std::vector<std::string> methods, std::string path, AsyncHandler h) {
  routes_.push_back(Route{std::move(methods), std::move(path), nullptr, std::move(h), false});
}

// ---- BodyStream ----------------------------------------------------------------------

void BodyStream::write(std::string_view piece) {
  // The waker is copied under the lock and called after it is released, so a waker that calls
  // take() or write() does not block on mu_.
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Once the stream is closed or the client is gone, writes are dropped, and empty pieces never
    // wake the reader.
    if (closed_ || gone_ || piece.empty()) return;
    pending_.append(piece);
    wake = waker_;
  }
  if (wake) wake();
}

void BodyStream::close() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Closing twice wakes the reader only once.
    if (closed_) return;
    closed_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

// A callback registered after the client has left runs at once, outside the lock, instead of being
// stored.
void ClientGone::on_gone(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    listened_ = true;
    if (!gone_) {
      on_gone_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

bool ClientGone::gone() const {
  std::lock_guard lk(mu_);
  return gone_;
}

// It returns whether anyone registered through on_gone. Only the first call sets gone_ and runs
// the callback, which was moved out so it cannot run twice.
bool ClientGone::mark() {
  std::function<void()> f;
  bool listened = false;
  {
    std::lock_guard lk(mu_);
    if (gone_) return listened_;
    gone_ = true;
    listened = listened_;
    f = std::move(on_gone_);
  }
  if (f) f();
  return listened;
}

bool BodyStream::client_gone() const {
  std::lock_guard lk(mu_);
  return gone_;
}

void BodyStream::on_client_gone(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_gone_ = std::move(f);
}

void BodyStream::set_waker(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  waker_ = std::move(wake);
}

// It drains everything written so far. A reader should keep calling until `closed` is true and the
// returned text is empty, because a write can land between takes.
std::string BodyStream::take(bool& closed) {
  std::lock_guard lk(mu_);
  closed = closed_;
  return std::exchange(pending_, std::string());
}

void BodyStream::mark_client_gone() {
  std::function<void()> gone;
  {
    std::lock_guard lk(mu_);
    // A stream that has already closed is not marked as gone, so the reader can still drain what
    // it holds.
    if (gone_ || closed_) return;
    gone_ = true;
    pending_.clear();
    gone = std::move(on_gone_);
    // The waker is dropped and pending text discarded, so nothing left over is sent and later
    // writes wake no one.
    waker_ = nullptr;
  }
  if (gone) gone();
}

}  // namespace sg::web
