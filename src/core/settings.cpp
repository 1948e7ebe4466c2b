/*
 * Reads configuration from the environment into two records and publishes each one once for the
 * whole process. load_local_env can first copy a .env file into the environment. read_config uses
 * tolerant readers that fall back to the default on bad input. read_core_settings also uses strict
 * readers (whole_number, whole_at_least, operator_token and the PORT range check) that throw
 * StartError. install_settings publishes both records up front; otherwise settings() and config()
 * read and publish them on first call.
 */
#include "core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace sg {

const char* const kDefaultUidSalt = "glass-v4";

std::optional<std::string> env_get(const char* key) {
  const char* v = std::getenv(key);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool env_bool(const char* key, bool def) {
  auto v = env_get(key);
  if (!v) return def;
  std::string t = text::lower(text::trim(*v));
  // Unlike core_truth, this trims first and also accepts "y"; any other text, such as "no" or "2",
  // is false and not the default.
  return t == "1" || t == "true" || t == "yes" || t == "on" || t == "y";
}

double env_float(const char* key, double def) {
  auto v = env_get(key);
  if (!v) return def;
  return parse_float(*v).value_or(def);
}

long long env_int(const char* key, long long def) {
  auto v = env_get(key);
  if (!v) return def;
  return parse_int(*v).value_or(def);
}

std::string env_str(const char* key, const std::string& def) {
  return env_get(key).value_or(def);
}

// Case is ignored but blanks are not, so " true" counts as false.
bool core_truth(std::string_view value) {
  std::string t = text::lower(value);
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

std::vector<std::string> comma_list(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& item : text::split(value, ",")) {
    std::string_view t = text::trim(item);
    // Blank items are dropped, so "a, ,b," gives {"a", "b"}.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> anchor_list(std::string_view value) {
  std::vector<std::string> out;
  for (auto& item : text::split(value, ","))
    if (!item.empty()) out.push_back(std::move(item));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_env(std::string_view data) {
  // The check is repeated here because the function can also be called directly, without
  // load_local_env.
  if (!text::valid_utf8(data)) throw StartError(".env is not valid UTF-8");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : text::split_lines(data)) {
    std::string_view line = text::trim(raw);
    // Blank lines, lines starting with "#" and lines with no "=" or an empty key are skipped
    // silently.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, eq)));
    if (key.empty()) continue;
    // The value is split at the first "=", so A=b=c sets A to "b=c"; it is then trimmed, and
    // strip_chars is given both quote characters.
    out.emplace_back(std::move(key), text::strip_chars(text::trim(line.substr(eq + 1)), "'\""));
  }
  return out;
}

void load_local_env(const std::string& path) {
  std::error_code ec;
  // A missing path or a non-file such as a folder is ignored; the error code keeps filesystem
  // errors from throwing.
  if (!fs::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  // This check comes before parse_env so that the error names the file.
  if (!text::valid_utf8(data)) throw StartError(".env is not valid UTF-8: " + path);
  for (const auto& [key, value] : parse_env(data)) {
    if (std::getenv(key.c_str())) continue;  // the environment always wins; first line wins
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

EnhancedConfig read_config() {
  EnhancedConfig c;
  c.HARMONY_THRESHOLD = env_float("HARMONY_THRESHOLD", 0.5);
  c.RETRIEVER.SERIES_BOOST = env_float("RETRIEVER_SERIES_BOOST", 0.15);
  c.RETRIEVER.RECENCY_HALF_LIFE_DAYS = env_float("RETRIEVER_RECENCY_HALF_LIFE_DAYS", 180.0);
  c.TEMPORAL_CONTEXT = env_bool("TEMPORAL_CONTEXT", true);
  c.TEMPORAL_DB_PATH = env_str("TEMPORAL_DB_PATH", "temporal_context.db");
  c.SYMBOL_RESONANCE = env_bool("SYMBOL_RESONANCE", true);
  c.SYMBOL_DB_PATH = env_str("SYMBOL_DB_PATH", "symbol_context.db");
  c.SYMBOL_MAP_PATH = env_str("SYMBOL_MAP_PATH", "symbols/meaning_map.json");
  c.SYMBOL_MAX_COUNT = env_int("SYMBOL_MAX_COUNT", 5);
  c.CONVERSATION_WEAVE = env_bool("CONVERSATION_WEAVE", true);
  c.CONVERSATION_STORE = env_bool("CONVERSATION_STORE", true);
  c.CONVERSATION_DB_PATH = env_str("CONVERSATION_DB_PATH", "conversation_context.db");
  // The field is read from the key CONV_HISTORY_SIZE, not CONVERSATION_HISTORY_SIZE.
  c.CONVERSATION_HISTORY_SIZE = env_int("CONV_HISTORY_SIZE", 5);
  c.CONVERSATION_MIN_RELEVANCE = env_float("CONVERSATION_MIN_RELEVANCE", 0.4);
  c.CONVERSATION_CACHE_TRAVELERS = env_int("CONVERSATION_CACHE_TRAVELERS", 10000);
  // Anything but a whole number of zero or more keeps the record's default.
  if (long long mb = env_int("CONVERSATION_CACHE_MB", -1); mb >= 0) c.CONVERSATION_CACHE_MB = mb;
  // The value -1 marks "not given or not a number". Any negative value, such as "-5", also keeps
  // the default, while "0" is kept as zero.
  if (long long n = env_int("CONVERSATION_PROMPT_TURNS", -1); n >= 0) c.CONVERSATION_PROMPT_TURNS = n;
  if (long long n = env_int("CONVERSATION_PROMPT_CHARS", -1); n >= 0) c.CONVERSATION_PROMPT_CHARS = n;
  // An empty value means no database URL and passes the check below.
  c.DATABASE_URL = env_str("DATABASE_URL", "");
  // Anything else would be taken for a local file name, secrets and all; the value is not
  // echoed, as it may hold a password.
  if (!c.DATABASE_URL.empty() && c.DATABASE_URL.rfind("postgresql://", 0) != 0 &&
      c.DATABASE_URL.rfind("postgres://", 0) != 0) {
    throw StartError("DATABASE_URL must be a postgresql:// URL");
  }
  return c;
}

static long long whole_number(const char* key, long long def) {
  auto v = env_get(key);
  if (!v) return def;
  auto n = parse_int(*v);
  // The message quotes the raw value, which is harmless here because these keys hold no secrets.
  if (!n) throw StartError(std::string(key) + " must be a whole number, got '" + *v + "'");
  return *n;
}

// A bound that only makes sense above zero: anything else keeps the default.
static long long positive_or_default(const char* key, long long def) {
  auto v = env_get(key);
  if (!v) return def;
  auto n = parse_int(*v);
  // Both zero and text that is not a number fall back: MAX_QUESTION_CHARS=0 gives 16000.
  return n && *n > 0 ? *n : def;
}

// A whole number of at least `min`; anything else stops the start.
static long long whole_at_least(const char* key, long long def, long long min) {
  // An unparsable value throws inside whole_number; the bound is checked only after that succeeds.
  // For example, ASK_RATE_CLIENTS=0 is below its minimum of 1 and stops the start.
  const long long n = whole_number(key, def);
  if (n < min)
    throw StartError(std::string(key) + " must be a whole number of at least " + std::to_string(min) +
                     ", got '" + std::to_string(n) + "'");
  return n;
}

constexpr size_t kMaxTokenFileBytes = 4096;

// OPERATOR_TOKEN, or the contents of OPERATOR_TOKEN_FILE (surrounding whitespace removed, so a
// file ending in a line break works). Both set, or a file that cannot be read, stop the start;
// the error never holds the token.
static std::optional<std::string> operator_token() {
  auto direct = env_get("OPERATOR_TOKEN");
  auto file = env_get("OPERATOR_TOKEN_FILE");
  // An empty OPERATOR_TOKEN_FILE counts as unset, so OPERATOR_TOKEN alone decides.
  if (!file || file->empty()) return direct;
  if (direct) throw StartError("set OPERATOR_TOKEN or OPERATOR_TOKEN_FILE, not both");
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw StartError("OPERATOR_TOKEN_FILE: cannot read '" + *file + "'");
  // One byte more than the limit is requested, so a file over 4096 bytes is detected without
  // reading it all.
  std::string data(kMaxTokenFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) throw StartError("OPERATOR_TOKEN_FILE: cannot read '" + *file + "'");
  // gcount gives the bytes actually read; a short file normally sets only eof and fail, not bad,
  // so it is accepted.
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxTokenFileBytes)
    throw StartError("OPERATOR_TOKEN_FILE: '" + *file + "' holds more than " +
                     std::to_string(kMaxTokenFileBytes) + " bytes");
  // Only the trimmed text is kept: a file holding only whitespace yields "", which counts as
  // unset.
  return std::string(text::trim(data));
}

static std::string path_or_default(const char* key, const std::string& def) {
  auto v = env_get(key);
  // An empty value is treated like an absent one, so SCROLLS_DIR= still gives the folder under the
  // application root.
  if (!v || v->empty()) return def;
  return *v;
}

CoreSettings read_core_settings(const std::string& app_root) {
  CoreSettings s;
  s.APP_ROOT = app_root;
  s.APP_NAME = env_str("APP_NAME", "Stillglass V4");
  // ROOT_PATH is trimmed, so a value made only of blanks becomes empty.
  s.ROOT_PATH = std::string(text::trim(env_str("ROOT_PATH", "")));
  s.SCROLLS_DIR = path_or_default("SCROLLS_DIR", (fs::path(app_root) / "lore-scrolls").string());
  s.WEB_DIR = path_or_default("WEB_DIR", (fs::path(app_root) / "web").string());
  // The default "" is never a truth word, so indexing runs unless the key is set to one.
  s.DISABLE_STARTUP_INDEX = core_truth(env_str("DISABLE_STARTUP_INDEX", ""));
  s.WATCH_SCROLLS = env_bool("WATCH_SCROLLS", false);
  s.KEEPER_WRITES = env_bool("KEEPER_WRITES", true);
  s.CORS_ORIGINS = comma_list(env_str("CORS_ORIGINS", ""));
  s.ALLOWED_HOSTS = comma_list(env_str("ALLOWED_HOSTS", ""));
  s.REQUIRE_CITATION = core_truth(env_str("REQUIRE_CITATION", "true"));
  s.LLM_FALLBACK_MODE = env_str("LLM_FALLBACK_MODE", "canon_only");
  // These go through whole_number, so a set but unparsable value stops the start instead of
  // falling back.
  s.MAX_SENTENCES = whole_number("MAX_SENTENCES", 0);
  s.MAX_CHARS = whole_number("MAX_CHARS", 0);
  s.LLM_MAX_TOKENS = whole_number("LLM_MAX_TOKENS", 900);
  s.MAX_QUESTION_CHARS = positive_or_default("MAX_QUESTION_CHARS", 16000);
  s.CANON_ANCHORS_WHO = anchor_list(env_str("CANON_ANCHORS_WHO", "RIVO_L025,RIVO_QA127"));
  s.CANON_ANCHORS_LEAF = anchor_list(env_str("CANON_ANCHORS_LEAF", "RIVO_L110,RIVO_L028"));
  s.CANON_ANCHORS_LIRREN = anchor_list(env_str("CANON_ANCHORS_LIRREN", "RIVO_L110,RIVO_L057"));
  s.API_KEY = env_get("API_KEY");
  s.OPERATOR_TOKEN = operator_token();
  // A rate of 0 is allowed and means no limit; the client table must keep at least one client.
  s.ASK_RATE_PER_MIN = whole_at_least("ASK_RATE_PER_MIN", 0, 0);
  s.ASK_RATE_CLIENTS = whole_at_least("ASK_RATE_CLIENTS", 100000, 1);
  s.TRUSTED_PROXIES = comma_list(env_get("TRUSTED_PROXIES").value_or(""));
  s.FORCE_ASCII_ALL = core_truth(env_str("FORCE_ASCII_ALL", ""));
  s.UID_SALT = env_str("UID_SALT", kDefaultUidSalt);
  s.HOST = env_str("HOST", "127.0.0.1");
  s.PORT = whole_number("PORT", 8080);
  // The range is checked after parsing, so PORT=70000 stops the start with the parsed number in
  // the message.
  if (s.PORT < 0 || s.PORT > 65535)
    throw StartError("PORT must be between 0 and 65535, got '" + std::to_string(s.PORT) + "'");
  s.LOG_LEVEL = env_str("LOG_LEVEL", "info");
  return s;
}

// Read again at each call, so a change to the environment takes effect without a restart.
bool force_ascii_response() { return core_truth(env_str("FORCE_ASCII_RESPONSE", "")); }

long long llm_min_ok_chars() {
  auto v = env_get("LLM_MIN_OK_CHARS");
  if (!v) return 80;
  auto n = parse_int(*v);
  // This is read at each use rather than at start-up, so it throws invalid_argument instead of
  // StartError.
  if (!n) throw std::invalid_argument("LLM_MIN_OK_CHARS must be a whole number, got '" + *v + "'");
  return *n;
}

namespace {
// Published once and never replaced or freed, so a reference handed out stays valid for the
// life of the process and readers need no lock.
std::atomic<const CoreSettings*> g_core{nullptr};
std::atomic<const EnhancedConfig*> g_cfg{nullptr};

// Publishes `fresh` unless another thread got there first; returns what is in place.
template <class T>
const T& publish(std::atomic<const T*>& slot, std::unique_ptr<const T> fresh) {
  const T* expected = nullptr;
  // Only one thread's compare-exchange can succeed. The winner gives up ownership so the record is
  // never freed; a loser's record is freed when `fresh` goes out of scope.
  if (slot.compare_exchange_strong(expected, fresh.get())) return *fresh.release();
  // On failure, compare_exchange_strong loads the record already in place into `expected`.
  return *expected;
}
}  // namespace

void install_settings(CoreSettings core, EnhancedConfig cfg) {
  auto c = std::make_unique<const CoreSettings>(std::move(core));
  auto e = std::make_unique<const EnhancedConfig>(std::move(cfg));
  const CoreSettings* no_core = nullptr;
  const EnhancedConfig* no_cfg = nullptr;
  // Each slot is claimed only if it is still null, so a second install, or an install after
  // settings() or config() has run, throws.
  if (!g_core.compare_exchange_strong(no_core, c.get()) ||
      !g_cfg.compare_exchange_strong(no_cfg, e.get())) {
    if (no_core == nullptr) c.release();  // published before the second slot was found taken
    throw std::logic_error("settings are already in use");
  }
  // Both records are now published and are released so they live for the rest of the process.
  c.release();
  e.release();
}

const CoreSettings& settings() {
  // The acquire load pairs with the publishing compare-exchange, so a reader sees a fully built
  // record.
  if (const CoreSettings* p = g_core.load(std::memory_order_acquire)) return *p;
  // With nothing installed, the current working folder becomes the application root on first call.
  return publish(g_core, std::make_unique<const CoreSettings>(
                             read_core_settings(fs::current_path().string())));
}

const EnhancedConfig& config() {
  if (const EnhancedConfig* p = g_cfg.load(std::memory_order_acquire)) return *p;
  return publish(g_cfg, std::make_unique<const EnhancedConfig>(read_config()));
}

// The source folder recorded by CMake in a build tree's cache, if `dir` or a parent is one.
static std::optional<fs::path> source_of_build_tree(fs::path dir) {
  // The executable's folder and up to two parents are checked; the loop stops at the filesystem
  // root.
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    if (!cache) continue;
    std::string line;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line))
      if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size()));
    // At the filesystem root, parent_path() returns the same path, so going further would only
    // repeat it.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

AppRoot find_app_root(const std::string& exe_path) {
  std::error_code ec;
  // Errors from both calls are swallowed through the error code, so a bad path gives a best-effort
  // folder instead of throwing.
  fs::path exe = fs::weakly_canonical(fs::absolute(exe_path, ec), ec);
  fs::path dir = exe.parent_path();
  // A CMake cache means the program runs from a build tree, so the root is the source tree's "app"
  // folder and it is not counted as packaged.
  if (auto src = source_of_build_tree(dir)) return {(*src / "app").string(), false};
  return {dir.string(), true};
}

}  // namespace sg
