// Settings: the application root, .env, the service core's settings and the shared settings
// record `config`. Everything is read once at start-up, except the keys with their own
// "read at each use" functions below.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sg {

// A start that cannot go on; main prints what() as one line and exits non-zero.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- environment access -------------------------------------------------------------
std::optional<std::string> env_get(const char* key);   // nullopt when absent

// The four readers of the settings record; none of them fails.
bool env_bool(const char* key, bool def);               // 1,true,yes,on,y (trimmed, any case)
double env_float(const char* key, double def);
long long env_int(const char* key, long long def);
std::string env_str(const char* key, const std::string& def);

// Core truth words: lower-cased, NOT trimmed, one of 1,true,yes,on.
bool core_truth(std::string_view value);
// Comma list: split at ",", items trimmed, empty items dropped.
std::vector<std::string> comma_list(std::string_view value);
// Anchor list: split at ",", empty items dropped, items kept as they are.
std::vector<std::string> anchor_list(std::string_view value);

// The KEY=value pairs of a .env text in file order (duplicates kept). Not UTF-8: throws
// StartError.
std::vector<std::pair<std::string, std::string>> parse_env(std::string_view data);

// Applies one .env file to the environment without overriding keys already present.
// Missing file: nothing happens. Not UTF-8: throws StartError.
void load_local_env(const std::string& path);

// ---- the settings record ------------------------------------------------------------
struct RetrieverConfig {
  double SERIES_BOOST = 0.15;
  double RECENCY_HALF_LIFE_DAYS = 180.0;
};

struct Config {
  double HARMONY_THRESHOLD = 0.7;
  RetrieverConfig RETRIEVER;
};

struct EnhancedConfig : Config {
  EnhancedConfig() { HARMONY_THRESHOLD = 0.5; }
  bool TEMPORAL_CONTEXT = true;
  std::string TEMPORAL_DB_PATH = "temporal_context.db";
  bool SYMBOL_RESONANCE = true;
  std::string SYMBOL_DB_PATH = "symbol_context.db";
  std::string SYMBOL_MAP_PATH = "symbols/meaning_map.json";
  long long SYMBOL_MAX_COUNT = 5;
  bool CONVERSATION_WEAVE = true;
  bool CONVERSATION_STORE = true;  // whether an ask stores its turn with the weaver
  std::string CONVERSATION_DB_PATH = "conversation_context.db";
  long long CONVERSATION_HISTORY_SIZE = 5;
  double CONVERSATION_MIN_RELEVANCE = 0.4;
  long long CONVERSATION_CACHE_TRAVELERS = 10000;  // travelers whose turns the weaver keeps
  long long CONVERSATION_CACHE_MB = 64;  // MiB those turns may take (0: none; not a whole number >= 0: 64)
  long long CONVERSATION_PROMPT_TURNS = 3;     // earlier turns of its conversation the model hears (0: none)
  long long CONVERSATION_PROMPT_CHARS = 6000;  // code points those turns' texts may take together
  // A postgresql:// URL: when set, the record stores keep their tables there instead of in the
  // SQLite files (the scroll index stays local). Holds a password: never print it unmasked.
  std::string DATABASE_URL;
};

// Reads the record from the environment (the four readers above).
EnhancedConfig read_config();

// ---- the service core's settings ----------------------------------------------------
struct CoreSettings {
  std::string APP_ROOT;
  std::string APP_NAME = "Stillglass V4";
  std::string ROOT_PATH;
  std::string SCROLLS_DIR;
  std::string WEB_DIR;
  bool DISABLE_STARTUP_INDEX = false;
  bool WATCH_SCROLLS = false;  // follow SCROLLS_DIR with inotify: loads on change, removes deleted
  bool KEEPER_WRITES = true;  // PUT and DELETE /scrolls/{name} may change the scroll folder
  std::vector<std::string> CORS_ORIGINS;
  std::vector<std::string> ALLOWED_HOSTS;
  bool REQUIRE_CITATION = true;
  std::string LLM_FALLBACK_MODE = "canon_only";
  long long MAX_SENTENCES = 0;
  long long MAX_CHARS = 0;
  long long LLM_MAX_TOKENS = 900;
  long long MAX_QUESTION_CHARS = 16000;  // longer questions are refused before any stage runs
  std::vector<std::string> CANON_ANCHORS_WHO;
  std::vector<std::string> CANON_ANCHORS_LEAF;
  std::vector<std::string> CANON_ANCHORS_LIRREN;
  std::optional<std::string> API_KEY;
  // OPERATOR_TOKEN, or the file OPERATOR_TOKEN_FILE names (trimmed); nullopt when neither is
  // set, "" when set but empty (counts as unset). A secret: never printed.
  std::optional<std::string> OPERATOR_TOKEN;
  long long ASK_RATE_PER_MIN = 0;         // asks per client per minute; 0: no limit
  long long ASK_RATE_CLIENTS = 100000;    // clients the rate table keeps (least recently seen dropped)
  std::vector<std::string> TRUSTED_PROXIES;  // addresses or networks whose X-Forwarded-For counts
  bool FORCE_ASCII_ALL = false;
  std::string UID_SALT;
  std::string HOST = "127.0.0.1";
  long long PORT = 8080;
  std::string LOG_LEVEL = "info";
};

extern const char* const kDefaultUidSalt;

// Reads the core settings; a whole-number key that does not parse throws StartError naming
// the key and its value.
CoreSettings read_core_settings(const std::string& app_root);

// Keys read at each use.
bool force_ascii_response();                 // FORCE_ASCII_RESPONSE, core truth words
long long llm_min_ok_chars();                // LLM_MIN_OK_CHARS (default 80); throws if not whole

// ---- process-wide instances ---------------------------------------------------------
// Set once by the process entry (or a test) before components are created.
void install_settings(CoreSettings core, EnhancedConfig cfg);
const CoreSettings& settings();
const EnhancedConfig& config();

// ---- application root ---------------------------------------------------------------
// The default root: the executable's folder when packaged; the source tree's bundled root
// when the executable runs from its build tree (development mode).
struct AppRoot {
  std::string path;
  bool packaged = true;
};
AppRoot find_app_root(const std::string& exe_path);

}  // namespace sg
