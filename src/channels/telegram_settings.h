// The Telegram bot's settings, read once while the service loads, and the checks derived from
// them (allow-list, secret, redaction of credentials). The record is immutable after reading:
// any thread may use it.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sg::channels {

struct TelegramSettings {
  std::string bot_token;     // TELEGRAM_BOT_TOKEN, else BOT_TOKEN, else TOKEN; trimmed
  std::string api_base;      // Bot API method base, "" when neither TELEGRAM_API nor a token
  std::string secret;        // TELEGRAM_SECRET_TOKEN, trimmed; "" disables the header check
  std::string base_url;      // STILLGLASS_BASE_URL without trailing "/"
  std::string public_base_url;  // PUBLIC_BASE_URL, trimmed, without trailing "/"; "" links no source
  std::set<std::string> allowed_chat_ids;    // as written, e.g. "-42"
  std::set<std::string> allowed_usernames;   // without leading "@", lower-cased
  std::set<std::string> admin_chat_ids;      // TELEGRAM_ADMIN_CHAT_IDS; empty: every chat may /reload
  std::string operator_token;  // sent with the bot's own /reindex call; "" sends none
  std::string internal_secret; // marks the bot's own asks to a loopback service; "" sends none
  long long rate_n = 12;
  long long rate_window_s = 60;
  std::string cmd_ask = "/ask";
  std::string cmd_start = "/start";
  std::string cmd_ping = "/ping";
  std::string cmd_reload = "/reload";
};

extern const char* const kTelegramApiAddress;  // the public Bot API host, without "/bot<token>"
extern const char* const kDefaultBaseUrl;

// Reads the settings from the environment. A rate setting that is not a whole number throws
// StartError naming the key and its value.
TelegramSettings read_telegram_settings();

// Fills the two allow-list sets from the comma-separated TELEGRAM_ALLOWLIST text.
void parse_allowlist(std::string_view text, TelegramSettings& s);

// Whether an update from this chat and sender passes the allow-list (everyone when both sets
// are empty). `username` is the sender's username as received, if any.
bool allowed(const TelegramSettings& s, std::string_view chat_id,
             const std::optional<std::string>& username);

// Whether this chat may run the reload command.
bool may_reload(const TelegramSettings& s, std::string_view chat_id);

// Whether `url` (an http:// or https:// address) names this machine.
bool loopback_url(std::string_view url);

// Whether `header` carries the configured secret; compares in constant time.
bool secret_matches(const TelegramSettings& s, const std::optional<std::string>& header);

// `text` with the bot token, the secret and the Bot API base replaced by masks, for anything
// that is logged or sent to a chat.
std::string redact(const TelegramSettings& s, std::string_view text);

// The Bot API base as it may be printed: the token masked.
std::string masked_api_base(const TelegramSettings& s);

}  // namespace sg::channels
