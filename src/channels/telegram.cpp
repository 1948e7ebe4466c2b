/*
 * Serves the Telegram webhook as Asio coroutines. webhook checks the secret and bot token and
 * parses the update. It then sends button presses to record_press and messages through the
 * allow-list, the per-chat RateTable and command recognition. Questions are posted to this
 * service's own /ask, and the answer is cut into pieces and sent as HTML, followed by the cited
 * scrolls, with the feedback keyboard on the last message only. The reload command starts a
 * detached coroutine that calls /reindex then /status. Every outgoing Bot API call catches its own
 * failure and logs it redacted, so failures to send never fail the webhook response.
 */
#include "channels/telegram.h"

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "channels/telegram_replies.h"
#include "channels/telegram_update.h"
#include "core/event_log.h"
#include "net/http_client_async.h"
#include "net/loop.h"
#include "security/ask_limiter.h"
#include "util/pool.h"

// GCC 12 takes the recycled coroutine frames of Asio's awaitables for a new/delete mismatch;
// the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sg::channels {

const char* const kSecretHeader = "x-telegram-bot-api-secret-token";

namespace {

namespace asio = boost::asio;

constexpr const char* kLogger = "telegram";
constexpr const char* kSendFailed = "tg send failed: ";
constexpr const char* kSourcesFailed = "tg sources failed: ";
constexpr const char* kFeedbackFailed = "tg feedback failed: ";
// What a member sees after pressing a thumb.
constexpr const char* kPressThanks = "Thank you for rating this answer.";
constexpr const char* kPressRefused = "This answer can no longer be rated.";
constexpr const char* kPressFailed = "The rating could not be saved; please try again later.";
constexpr const char* kAnswerIdHeader = "x-answer-id";
constexpr const char* kFeedbackTokenHeader = "x-feedback-token";
constexpr const char* kHtmlMode = "HTML";
// What the Bot API answers when it cannot parse a message's markup.
constexpr int kMarkupRefused = 400;
constexpr const char* kInvalidSecret = "Invalid telegram secret";
constexpr const char* kNoToken = "No TELEGRAM_BOT_TOKEN configured";
constexpr const char* kNotAnObject = "telegram update is not a JSON object";
// The /ask limit covers the whole answer pipeline, so it is longer than the Bot API send limit.
constexpr double kSendTimeoutS = 30;
constexpr double kAskTimeoutS = 60;
// The typing hint is worth little: a slow Bot API must not hold the question up for long.
constexpr double kTypingTimeoutS = 3;
// A 5 s connect limit, and 600 s for the other two limits, because the reload waits for a full
// re-index.
constexpr auto kReloadConnect = std::chrono::seconds(5);
constexpr auto kReloadWait = std::chrono::seconds(600);

web::Response ok_response() { return web::json_response(Json{{"ok", true}}); }

net::Timeouts reload_timeouts() { return net::Timeouts{kReloadConnect, kReloadWait, kReloadWait}; }

// The decoded JSON object of a response; throws with `what` naming the response otherwise.
Json json_object(const net::Response& r, const std::string& what) {
  // Used for both the /ask response and the /status response; `what` names which one failed.
  auto body = json::parse(r.body);
  if (!body) throw std::runtime_error(what + " is not JSON (HTTP " + std::to_string(r.status) + ")");
  if (!body->is_object()) throw std::runtime_error(what + " is not a JSON object");
  return std::move(*body);
}

void require_success(const net::Response& r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + " answered HTTP " + std::to_string(r.status));
}

}  // namespace

TelegramBot::TelegramBot(TelegramSettings settings, Clock now, CitedLookup cited, FeedbackRecorder feedback)
    : settings_(std::move(settings)),
      now_(std::move(now)),
      cited_(std::move(cited)),
      feedback_(std::move(feedback)),
      rates_(settings_.rate_n, static_cast<double>(settings_.rate_window_s)) {}

asio::awaitable<web::Response> TelegramBot::webhook(std::optional<std::string> secret_header,
                                                    std::string body) {
  // 1-2. Refusals: nothing reaches the chat.
  if (!settings_.secret.empty() && !secret_matches(settings_, secret_header))
    co_return web::detail_response(401, kInvalidSecret);
  if (settings_.bot_token.empty()) co_return web::detail_response(401, kNoToken);

  // 3-4. The message, or nothing to do.
  auto update = json::parse(body);
  // The throw reaches the route's completion handler, which turns it into an error response.
  if (!update || !update->is_object()) throw std::runtime_error(kNotAnObject);
  // A thumb pressed under an answer: the same allow-list and per-chat budget as messages.
  if (auto press = read_press(*update)) {
    if (!allowed(settings_, press->chat_key, press->username)) co_return ok_response();
    if (!rates_.admit(press->chat_key, now_()))
      co_await answer_press(std::move(press->query_id), kSlowDownReply);
    else
      co_await record_press(std::move(press->query_id), std::move(press->data));
    co_return ok_response();
  }
  auto in = read_update(*update);
  if (!in) co_return ok_response();

  // 5. Allow-list: others are dropped silently.
  if (!allowed(settings_, in->chat_key, in->username)) co_return ok_response();

  // 6. Rate limit per chat; every accepted update counts, commands included.
  if (!rates_.admit(in->chat_key, now_())) {
    co_await send_message(in->chat_id, kSlowDownReply);
    co_return ok_response();
  }

  // 7-10. The command.
  Command cmd = recognise(in->text, settings_);
  switch (cmd.kind) {
    case CommandKind::Start:
      co_await send_message(in->chat_id, kStartReply);
      break;
    case CommandKind::Ping:
      co_await send_message(in->chat_id, kPongReply);
      break;
    case CommandKind::Reload: {
      // Chats outside TELEGRAM_ADMIN_CHAT_IDS are dropped like chats outside the allow-list.
      if (!may_reload(settings_, in->chat_key)) break;
      co_await send_message(in->chat_id, kReloadingReply);
      co_await send_message(in->chat_id, kRebuildingReply);
      const asio::any_io_executor loop = co_await asio::this_coro::executor;
      // Not awaited: the report outlives this request and is not cancelled by a stop.
      asio::co_spawn(loop, reload_report(shared_from_this(), in->chat_id), asio::detached);
      break;
    }
    case CommandKind::Question:
      co_await answer_question(in->chat_id, user_token(*in), std::move(cmd.question));
      break;
  }
  co_return ok_response();
}

asio::awaitable<void> TelegramBot::send_message(const Json& chat_id, std::string text,
                                                 std::optional<Json> keyboard) {
  // Without a Bot API base there is nowhere to send; nothing is noticed.
  if (settings_.api_base.empty()) co_return;
  Json body{{"chat_id", chat_id}, {"text", std::move(text)}};
  if (keyboard) body["reply_markup"] = std::move(*keyboard);
  net::Request req = net::json_request("POST", settings_.api_base + "/sendMessage", std::move(body),
                                       net::Timeouts::uniform(kSendTimeoutS));
  // co_await is not allowed inside a catch handler, so each method keeps the message here and acts
  // on it after the try.
  std::string failure;
  try {
    // Error answers of the Bot API (an unknown chat, ...) are not looked at.
    (void)co_await net::async_fetch(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The error text goes through redact with the settings before it is logged.
  if (!failure.empty()) diag(kLogger, Level::Warning, std::string(kSendFailed) + redact(settings_, failure));
}

asio::awaitable<void> TelegramBot::send_answer(const Json& chat_id, AnswerMessage message,
                                                std::optional<Json> keyboard) {
  if (settings_.api_base.empty()) co_return;
  Json body{{"chat_id", chat_id}, {"text", std::move(message.html)}, {"parse_mode", kHtmlMode}};
  // Copied rather than moved, because the plain-text fallback below sends the same keyboard.
  if (keyboard) body["reply_markup"] = *keyboard;
  net::Request req = net::json_request("POST", settings_.api_base + "/sendMessage", std::move(body),
                                       net::Timeouts::uniform(kSendTimeoutS));
  std::string failure;
  bool refused = false;
  try {
    // Only a 400 status triggers the plain-text resend; any other status is ignored. A transport
    // failure is logged and gets no resend.
    refused = (co_await net::async_fetch(std::move(req))).status == kMarkupRefused;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) diag(kLogger, Level::Warning, std::string(kSendFailed) + redact(settings_, failure));
  // The plain text keeps the buttons.
  if (refused) co_await send_message(chat_id, std::move(message.plain), std::move(keyboard));
}

asio::awaitable<void> TelegramBot::record_press(std::string query_id, std::string data) {
  // Unreadable callback data, or no recorder configured, leaves this reply in place.
  const char* reply = kPressRefused;
  auto press = read_feedback_callback(data);
  if (press && feedback_) {
    std::string failure;
    try {
      // The recorder runs on worker_pool(), off the request loop. The lambda captures `press` by
      // reference, which stays valid because this frame awaits the result.
      const bool recorded = co_await net::on_pool(worker_pool(), [&] { return feedback_(*press); });
      reply = recorded ? kPressThanks : kPressRefused;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      diag(kLogger, Level::Warning, kFeedbackFailed + failure);
      reply = kPressFailed;
    }
  }
  co_await answer_press(std::move(query_id), reply);
}

asio::awaitable<void> TelegramBot::answer_press(std::string query_id, std::string_view text) {
  if (settings_.api_base.empty()) co_return;
  net::Request req = net::json_request("POST", settings_.api_base + "/answerCallbackQuery",
                                       Json{{"callback_query_id", std::move(query_id)}, {"text", text}},
                                       net::Timeouts::uniform(kSendTimeoutS));
  std::string failure;
  try {
    (void)co_await net::async_fetch(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) diag(kLogger, Level::Warning, std::string(kSendFailed) + redact(settings_, failure));
}

asio::awaitable<std::vector<CitedScroll>> TelegramBot::cited_of(const Json& response) {
  auto meta = response.find("meta");
  // An empty list is returned when there is no lookup, no "meta" object, or no non-empty
  // provenance array.
  if (!cited_ || meta == response.end() || !meta->is_object()) co_return std::vector<CitedScroll>{};
  const Json provenance = meta->value("provenance", Json::array());
  if (!provenance.is_array() || provenance.empty()) co_return std::vector<CitedScroll>{};
  std::string failure;
  try {
    co_return co_await net::on_pool(worker_pool(), [&] { return cited_(provenance); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed lookup is only logged; the answer still goes out, without cited scrolls.
  diag(kLogger, Level::Warning, kSourcesFailed + failure);
  co_return std::vector<CitedScroll>{};
}

asio::awaitable<void> TelegramBot::send_typing(const Json& chat_id) {
  if (settings_.api_base.empty()) co_return;
  net::Request req = net::json_request("POST", settings_.api_base + "/sendChatAction",
                                       Json{{"chat_id", chat_id}, {"action", "typing"}},
                                       net::Timeouts::uniform(kTypingTimeoutS));
  // A failed typing hint is dropped silently; the question goes on regardless.
  try {
    (void)co_await net::async_fetch(std::move(req));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> TelegramBot::answer_question(const Json& chat_id, std::string user,
                                                   std::string question) {
  co_await send_typing(chat_id);
  std::vector<std::string> pieces;
  Json response;
  std::optional<Json> keyboard;
  std::string failure;
  try {
    // The conversation id is derived from the bot token and the chat id, so every message from one
    // chat continues the same conversation.
    net::Request req = net::json_request("POST", settings_.base_url + "/ask",
                                         Json{{"user", std::move(user)},
                                              {"question", std::move(question)},
                                              {"conversation_id", chat_conversation_id(settings_.bot_token, chat_id)}},
                                         net::Timeouts::uniform(kAskTimeoutS));
    // This process's own asks are not counted against the loopback address's rate limit.
    if (!settings_.internal_secret.empty()) req.headers.emplace_back(security::kInternalAskHeader, settings_.internal_secret);
    // Any status: an error answer in JSON (a 422) goes to the chat as it is.
    const net::Response r = co_await net::async_fetch(std::move(req));
    response = json_object(r, "question response");
    pieces = cut_reply(answer_text(response));
    // Farewells and refusals carry no id: no buttons.
    auto id = r.header(kAnswerIdHeader);
    auto token = r.header(kFeedbackTokenHeader);
    // Buttons are offered only when a recorder is configured and the response carries both the
    // answer id and the feedback token.
    if (feedback_ && id && token) keyboard = feedback_keyboard(*id, *token);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Any failure (transport, non-JSON or non-object body) reaches the chat as a single redacted
    // line.
    co_await send_message(chat_id, std::string(kQuestionFailedPrefix) + redact(settings_, failure));
    co_return;
  }
  // A response without an answer (an error in JSON) goes as it is; an answer goes in HTML,
  // followed by the scrolls it cites.
  if (!has_answer(response)) {
    for (std::string& piece : pieces) co_await send_message(chat_id, std::move(piece));
    co_return;
  }
  const SourcesLine sources = sources_line(co_await cited_of(response), settings_.public_base_url);
  std::vector<AnswerMessage> messages = answer_messages(pieces, sources);
  for (size_t i = 0; i < messages.size(); ++i) {
    // A named value: GCC 12 mishandles a conditional's temporary inside a co_await expression.
    std::optional<Json> markup;
    // Only the last message carries the keyboard; with three messages, that is i == 2.
    if (i + 1 == messages.size()) markup = keyboard;
    co_await send_answer(chat_id, std::move(messages[i]), std::move(markup));
  }
}

asio::awaitable<void> TelegramBot::reload_report(std::shared_ptr<TelegramBot> self, Json chat_id) {
  const TelegramSettings& s = self->settings_;
  std::string line;
  try {
    net::Request reindex;
    reindex.method = "POST";
    // Every scroll is matched, and background=false asks for the re-index to run within this
    // request, so the /status that follows reflects it.
    reindex.url = s.base_url + "/reindex?" +
                  net::query_string({{"pattern", "**/*"}, {"background", "false"}});
    reindex.timeouts = reload_timeouts();
    // The Authorization header is sent only when an operator token is configured.
    if (!s.operator_token.empty()) reindex.headers.emplace_back("Authorization", "Bearer " + s.operator_token);
    require_success(co_await net::async_fetch(std::move(reindex)), "reindex");

    net::Request status;
    status.url = s.base_url + "/status";
    status.timeouts = reload_timeouts();
    const net::Response r = co_await net::async_fetch(std::move(status));
    require_success(r, "status");
    line = reload_success_line(json_object(r, "status response"));
  } catch (const std::exception& e) {
    // Any failure from either call, including a non-2xx status or a non-object body, becomes the
    // chat's reply line.
    line = std::string(kReloadFailedPrefix) + redact(s, e.what());
  }
  co_await self->send_message(chat_id, std::move(line));
}

void add_telegram_routes(web::Routes& routes, std::shared_ptr<TelegramBot> bot) {
  routes.add_async({"POST"}, "/tg/webhook", [bot](const web::Request& req, web::Respond respond) {
    // The webhook runs on request_loop(); the completion handler turns a thrown exception into
    // error_response, so respond is called exactly once either way.
    asio::co_spawn(net::request_loop(), bot->webhook(req.header(kSecretHeader), req.body),
                   [respond = std::move(respond)](std::exception_ptr e, web::Response r) {
                     respond(e ? web::error_response(e) : std::move(r));
                   });
  });
}

std::string unprotected_webhook_warning(const TelegramSettings& s) {
  // An empty string means nothing to warn about: there is no bot token, or a secret is set.
  if (s.bot_token.empty() || !s.secret.empty()) return "";
  return "TELEGRAM_SECRET_TOKEN is not set: anyone who can reach POST /tg/webhook can post "
         "updates to the bot";
}

}  // namespace sg::channels
