// The Telegram bot: answers webhook deliveries, asks this service's POST /ask over HTTP and
// sends the answer to the chat through the Bot API. One instance lives for the whole process.
//
// Its coroutines run on the executor that awaits them (the request loop) and only wait on
// network calls, never holding a thread. A reload report is spawned onto that same executor
// and runs on its own; it keeps the bot alive through a shared pointer, so the bot must be
// owned by a std::shared_ptr. The settings are fixed; the rate table has its own lock.
#pragma once
#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channels/rate_table.h"
#include "channels/telegram_feedback.h"
#include "channels/telegram_html.h"
#include "channels/telegram_settings.h"
#include "core/web.h"
#include "util/json.h"

namespace sg::channels {

extern const char* const kSecretHeader;  // "x-telegram-bot-api-secret-token"

class TelegramBot : public std::enable_shared_from_this<TelegramBot> {
 public:
  using Clock = std::function<double()>;
  // The scrolls an answer's provenance labels cite. It may block: the bot runs it on the
  // worker pool. Empty: answers get no sources line.
  using CitedLookup = std::function<std::vector<CitedScroll>(const Json& provenance)>;

  // Records a press of a thumb under an answer. It may block: the bot runs it on the worker
  // pool. True when the rating was stored; false for an unknown answer or a token that does
  // not match. Empty: answers get no buttons.
  using FeedbackRecorder = std::function<bool(const FeedbackPress&)>;

  explicit TelegramBot(TelegramSettings settings, Clock now = wall_clock_now, CitedLookup cited = {},
                       FeedbackRecorder feedback = {});
  TelegramBot(const TelegramBot&) = delete;
  TelegramBot& operator=(const TelegramBot&) = delete;

  const TelegramSettings& settings() const { return settings_; }

  // Handles one update: the secret header as received (if any) and the raw body. Answers 401
  // for a wrong secret or a missing bot token, and {"ok": true} once every reply has been
  // sent. Throws std::runtime_error when the body is not a JSON object.
  boost::asio::awaitable<web::Response> webhook(std::optional<std::string> secret_header,
                                                std::string body);

 private:
  // Sends `text` as plain text, with `keyboard` as its reply_markup when given.
  boost::asio::awaitable<void> send_message(const Json& chat_id, std::string text,
                                            std::optional<Json> keyboard = std::nullopt);
  // Sends one message of an answer in HTML, with `keyboard` as its reply_markup when given;
  // when Telegram refuses its markup (400), sends the plain text instead.
  boost::asio::awaitable<void> send_answer(const Json& chat_id, AnswerMessage message,
                                           std::optional<Json> keyboard = std::nullopt);
  // Records a thumb pressed under an answer and answers the press with answerCallbackQuery.
  boost::asio::awaitable<void> record_press(std::string query_id, std::string data);
  boost::asio::awaitable<void> answer_press(std::string query_id, std::string_view text);
  // The scrolls a question response cites; none when the lookup fails (logged).
  boost::asio::awaitable<std::vector<CitedScroll>> cited_of(const Json& response);
  // Shows "typing…" in the chat while the answer is made; its failure changes nothing.
  boost::asio::awaitable<void> send_typing(const Json& chat_id);
  boost::asio::awaitable<void> answer_question(const Json& chat_id, std::string user,
                                               std::string question);
  // Re-indexes through POST /reindex, reads GET /status and reports to the chat.
  static boost::asio::awaitable<void> reload_report(std::shared_ptr<TelegramBot> self, Json chat_id);

  const TelegramSettings settings_;
  const Clock now_;
  const CitedLookup cited_;
  const FeedbackRecorder feedback_;
  RateTable rates_;
};

// Registers POST /tg/webhook as an asynchronous route whose handling runs on the request loop.
void add_telegram_routes(web::Routes& routes, std::shared_ptr<TelegramBot> bot);

// The warning printed at start-up when a bot token is configured without a secret; empty
// when there is nothing to warn about.
std::string unprotected_webhook_warning(const TelegramSettings& s);

}  // namespace sg::channels
