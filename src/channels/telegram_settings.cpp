/*
 * Reads the Telegram bot's settings from environment variables and derives the checks applied to
 * each update: the allow-list, the reload permission, the webhook secret, and the masking of
 * credentials in text. read_telegram_settings fills a TelegramSettings record and calls
 * parse_allowlist to fill the two allow-list sets. The other functions only read that record, so
 * they see real values only after it has been filled. loopback_url stands apart: it reduces an
 * address to its host and hands that host to security::loopback_host.
 */
#include "channels/telegram_settings.h"

#include "core/settings.h"
#include "security/operator_guard.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg::channels {

const char* const kTelegramApiAddress = "https://api.telegram.org";
const char* const kDefaultBaseUrl = "http://127.0.0.1:8080";

namespace {

// The single mask that stands in for every credential that redact and masked_api_base hide.
constexpr const char* kMask = "***";

// The value of the first key that is present and non-empty.
std::string first_set(std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so TELEGRAM_BOT_TOKEN wins over BOT_TOKEN, which wins over
  // TOKEN.
  for (const char* k : keys) {
    auto v = env_get(k);
    if (v && !v->empty()) return *v;
  }
  return "";
}

// An unset key keeps the default, while a set value that parse_int rejects (say
// TELEGRAM_RATE_N=ten) stops start-up with StartError.
long long rate_setting(const char* key, long long def) {
  auto v = env_get(key);
  if (!v) return def;
  auto n = parse_int(*v);
  if (!n) throw StartError(std::string(key) + " must be a whole number, got '" + *v + "'");
  return *n;
}

// A key that is unset or blank after trimming gives the default word; any other value is used
// trimmed but otherwise as written.
std::string command_word(const char* key, const char* def) {
  std::string w(text::trim(env_get(key).value_or("")));
  return w.empty() ? def : w;
}

// Every leading '@' is removed, so '@@Alice' becomes 'Alice'.
std::string without_leading_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

// An item that is wholly an optionally negative run of digits goes to the chat ids as written; any
// other item becomes a lower-cased username without leading '@'. So '-42' becomes a chat id and
// '@Alice' becomes the username 'alice'.
void parse_allowlist(std::string_view text, TelegramSettings& s) {
  static const Regex chat_id(R"(-?\d+)");
  for (const std::string& item : comma_list(text)) {
    if (chat_id.fullmatch(item))
      s.allowed_chat_ids.insert(item);
    else
      s.allowed_usernames.insert(text::lower(without_leading_at(item)));
  }
}

TelegramSettings read_telegram_settings() {
  TelegramSettings s;
  s.bot_token = std::string(text::trim(first_set({"TELEGRAM_BOT_TOKEN", "BOT_TOKEN", "TOKEN"})));
  // A non-empty TELEGRAM_API is used as given; otherwise the base is built from the token, and
  // with neither the base stays empty.
  if (auto api = env_get("TELEGRAM_API"); api && !api->empty())
    s.api_base = std::string(text::trim(*api));
  else if (!s.bot_token.empty()) {
    // Appended in place: g++ 12 warns falsely (-Warray-bounds) on the chained operator+.
    s.api_base = kTelegramApiAddress;
    s.api_base += "/bot";
    s.api_base += s.bot_token;
  }
  s.secret = std::string(text::trim(env_get("TELEGRAM_SECRET_TOKEN").value_or("")));
  std::string base = env_get("STILLGLASS_BASE_URL").value_or("");
  if (base.empty()) base = kDefaultBaseUrl;
  s.base_url = std::string(text::rstrip_chars(base, "/"));
  s.public_base_url = std::string(text::rstrip_chars(text::trim(env_get("PUBLIC_BASE_URL").value_or("")), "/"));
  parse_allowlist(env_get("TELEGRAM_ALLOWLIST").value_or(""), s);
  for (const std::string& id : comma_list(env_get("TELEGRAM_ADMIN_CHAT_IDS").value_or("")))
    s.admin_chat_ids.insert(id);
  // The struct's own defaults (12 messages per 60 seconds) are passed as the fallback, so only a
  // set key changes them.
  s.rate_n = rate_setting("TELEGRAM_RATE_N", s.rate_n);
  s.rate_window_s = rate_setting("TELEGRAM_RATE_WINDOW_S", s.rate_window_s);
  s.cmd_ask = command_word("TELEGRAM_CMD_ASK", "/ask");
  s.cmd_start = command_word("TELEGRAM_CMD_START", "/start");
  s.cmd_ping = command_word("TELEGRAM_CMD_PING", "/ping");
  s.cmd_reload = command_word("TELEGRAM_CMD_RELOAD", "/reload");
  return s;
}

// Chat ids match as exact text. A username is normalised the same way parse_allowlist stored it,
// so 'Alice' or '@alice' both match 'alice'. A sender without a username can pass only by chat id.
bool allowed(const TelegramSettings& s, std::string_view chat_id,
             const std::optional<std::string>& username) {
  if (s.allowed_chat_ids.empty() && s.allowed_usernames.empty()) return true;
  if (s.allowed_chat_ids.count(std::string(chat_id))) return true;
  return username && !username->empty() &&
         s.allowed_usernames.count(text::lower(without_leading_at(*username)));
}

// An empty admin set lets every chat reload; otherwise only the listed ids, compared as exact
// text, may reload.
bool may_reload(const TelegramSettings& s, std::string_view chat_id) {
  return s.admin_chat_ids.empty() || s.admin_chat_ids.count(std::string(chat_id)) > 0;
}

bool loopback_url(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);  // "[::1]:8080" keeps "[::1]"
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return security::loopback_host(host);
}

bool secret_matches(const TelegramSettings& s, const std::optional<std::string>& header) {
  // A request without the header never matches, whatever the configured secret.
  if (!header) return false;
  // Equal-length digests, compared without an early exit: neither the secret's length nor
  // the position of the first difference shows in the time taken.
  const std::string a = sha256_hex(*header);
  const std::string b = sha256_hex(s.secret);
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

std::string masked_api_base(const TelegramSettings& s) {
  // Scheme and host only: TELEGRAM_API may carry a token other than the configured one.
  const size_t scheme = s.api_base.find("://");
  const size_t path = s.api_base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return s.api_base.empty() ? "" : kMask;
  return s.api_base.substr(0, path) + "/" + kMask;
}

std::string redact(const TelegramSettings& s, std::string_view text) {
  std::string out(text);
  // The base is replaced first, by its masked form, so a base whose path holds a token other than
  // bot_token is hidden as a whole. The single credentials follow, and each empty value is
  // skipped.
  if (!s.api_base.empty()) out = text::replace_all(out, s.api_base, masked_api_base(s));
  if (!s.bot_token.empty()) out = text::replace_all(out, s.bot_token, kMask);
  if (!s.secret.empty()) out = text::replace_all(out, s.secret, kMask);
  if (!s.operator_token.empty()) out = text::replace_all(out, s.operator_token, kMask);
  return out;
}

}  // namespace sg::channels
