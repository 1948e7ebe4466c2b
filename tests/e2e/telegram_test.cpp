// POST /tg/webhook end to end: the real binary, a fake Bot API on loopback that records every
// sendMessage, and either a fake question service or the service itself behind
// STILLGLASS_BASE_URL.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "support/pg_server.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using sg::Json;
using sgtest::Captured;
using sgtest::FakeHttpServer;
using sgtest::Reply;
using sgtest::Service;
using sgtest::TempRoot;
using namespace std::chrono_literals;

constexpr const char* kToken = "123456:SECRET-BOT-TOKEN";
constexpr const char* kSecret = "hush-webhook-secret";
constexpr const char* kSlowDown = "⏳ please slow down; try again shortly.";
constexpr const char* kPressThanks = "Thank you for rating this answer.";
constexpr const char* kPressRefused = "This answer can no longer be rated.";
constexpr const char* kAnswerId = "0123456789abcdef0123456789abcdef";
constexpr const char* kFeedbackToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The Bot API: answers every call, records what was sent to which chat.
class FakeBotApi {
 public:
  std::string base() const { return server_.url() + "/bot" + kToken; }

  std::vector<std::string> texts(const Json& chat) const {
    std::vector<std::string> out;
    for (const Captured& c : server_.requests()) {
      if (c.target.ends_with("/sendChatAction") || c.target.ends_with("/answerCallbackQuery")) continue;
      EXPECT_EQ(c.method + " " + c.target, "POST /bot" + std::string(kToken) + "/sendMessage");
      Json body = Json::parse(c.body);
      // chat_id and text, and for answers the HTML mode and perhaps the thumbs, nothing else
      const size_t extra = (body.contains("parse_mode") ? 1 : 0) + (body.contains("reply_markup") ? 1 : 0);
      EXPECT_TRUE(body.size() == 2u + extra && body.value("parse_mode", "HTML") == "HTML") << c.body;
      if (body.at("chat_id") == chat) out.push_back(body.at("text").get<std::string>());
    }
    return out;
  }

  // The sendMessage bodies sent to `chat`, in order.
  std::vector<Json> sent_messages(const Json& chat) const {
    std::vector<Json> out;
    for (const Captured& c : server_.requests()) {
      Json body = Json::parse(c.body);
      if (c.target.ends_with("/sendMessage") && body.at("chat_id") == chat) out.push_back(body);
    }
    return out;
  }

  // The Bot API methods called for `chat`, in order.
  std::vector<std::string> methods(const Json& chat) const {
    std::vector<std::string> out;
    for (const Captured& c : server_.requests()) {
      Json body = Json::parse(c.body);
      if (body.value("chat_id", Json()) != chat) continue;
      std::string method = c.target.substr(c.target.rfind('/') + 1);
      if (method == "sendChatAction") method += " " + body.at("action").get<std::string>();
      out.push_back(method);
    }
    return out;
  }

  // The texts that answered the presses of `query_id`, in order.
  std::vector<std::string> press_answers(const std::string& query_id) const {
    std::vector<std::string> out;
    for (const Captured& c : server_.requests()) {
      if (!c.target.ends_with("/answerCallbackQuery")) continue;
      Json body = Json::parse(c.body);
      if (body.at("callback_query_id") == query_id) out.push_back(body.value("text", ""));
    }
    return out;
  }

  // Polls until `n` texts were sent to `chat` (a background report sends after the webhook).
  std::vector<std::string> wait_texts(const Json& chat, size_t n, std::chrono::seconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = texts(chat);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      got = texts(chat);
    }
    return got;
  }

 private:
  // The typing action always fails here: the question must be answered all the same.
  FakeHttpServer server_{[](const Captured& c) {
    if (c.target.ends_with("/sendChatAction")) return Reply::status(500, R"({"ok": false})");
    return Reply::json(R"({"ok": true, "result": {}})");
  }};
};

Json message(const Json& chat, const std::string& text, const char* username = nullptr,
             const char* kind = "message") {
  Json msg{{"message_id", 1}, {"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}};
  if (username) msg["from"] = Json{{"id", 5}, {"username", username}};
  return Json{{"update_id", 9}, {kind, msg}};
}

// A press of the inline button holding `data` under a message in `chat`.
Json press(const Json& chat, const std::string& query_id, const std::string& data, const char* username = "alice") {
  return Json{{"update_id", 10},
              {"callback_query", {{"id", query_id},
                                  {"from", {{"id", 5}, {"username", username}}},
                                  {"message", {{"message_id", 2}, {"chat", {{"id", chat}, {"type", "group"}}}}},
                                  {"chat_instance", "1"},
                                  {"data", data}}}};
}

// The callback data of the thumbs under a sent message: {up, down}; empty without buttons.
std::vector<std::string> thumbs(const Json& sent) {
  std::vector<std::string> out;
  if (!sent.contains("reply_markup")) return out;
  for (const Json& b : sent.at("reply_markup").at("inline_keyboard").at(0)) out.push_back(b.at("callback_data"));
  return out;
}

sgtest::HttpResult deliver(const Service& svc, const Json& update, std::vector<std::string> headers = {}) {
  return svc.post("/tg/webhook", sg::json::dump_compact(update), std::move(headers));
}

void expect_ok(const sgtest::HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// A port for a service that must know its own address before it starts (STILLGLASS_BASE_URL
// pointing back at itself): bound, read and released.
std::string free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

bool any_output_contains(const Service& svc, const std::string& needle) {
  for (const auto& l : svc.lines())
    if (l.find(needle) != std::string::npos) return true;
  return svc.stderr_text().find(needle) != std::string::npos;
}

// ---- refusals, bodies and a Bot API that cannot be reached -----------------------------

TEST(TelegramWebhook, SecretTokenAndBodyChecks) {
  TempRoot root;
  Service guarded(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                                {"TELEGRAM_BOT_TOKEN", kToken},
                                {"TELEGRAM_SECRET_TOKEN", kSecret},
                                // Nothing listens there: every send fails.
                                {"TELEGRAM_API", std::string("http://127.0.0.1:1/bot") + kToken}});
  Service tokenless(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                                  {"TELEGRAM_SECRET_TOKEN", kSecret},
                                  {"TELEGRAM_BOT_TOKEN", ""}, {"BOT_TOKEN", ""}, {"TOKEN", ""}});
  const std::string right = std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret;
  const std::string ping = sg::json::dump_compact(message(1, "/ping"));
  struct Case {
    const Service* svc;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {&guarded, {}, ping, 401, R"({"detail":"Invalid telegram secret"})"},
      {&guarded, {"X-Telegram-Bot-Api-Secret-Token: wrong"}, ping, 401, R"({"detail":"Invalid telegram secret"})"},
      {&guarded, {right}, ping, 200, R"({"ok":true})"},
      {&guarded, {"x-telegram-bot-api-secret-token: " + std::string(kSecret)}, ping, 200, R"({"ok":true})"},
      {&guarded, {right}, "[1, 2]", 500, "Internal Server Error"},
      {&guarded, {right}, "not json", 500, "Internal Server Error"},
      {&tokenless, {"X-Telegram-Bot-Api-Secret-Token: wrong"}, ping, 401, R"({"detail":"Invalid telegram secret"})"},
      {&tokenless, {right}, ping, 401, R"({"detail":"No TELEGRAM_BOT_TOKEN configured"})"},
  };
  for (const auto& c : cases) {
    auto r = c.svc->post("/tg/webhook", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  // The failed sends were logged, the service lives on, and no credential left the process.
  EXPECT_TRUE(guarded.wait_for_stderr("tg send failed: ")) << guarded.stderr_text();
  EXPECT_EQ(guarded.get("/health").status, 200);
  for (const Service* s : {&guarded, &tokenless}) {
    EXPECT_FALSE(any_output_contains(*s, "SECRET-BOT-TOKEN"));
    EXPECT_FALSE(any_output_contains(*s, kSecret));
    EXPECT_FALSE(any_output_contains(*s, "anyone who can reach"));  // a secret is configured
  }
}

TEST(TelegramWebhook, RateSettingThatIsNotAWholeNumberStopsTheStart) {
  TempRoot root;
  try {
    Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"TELEGRAM_RATE_WINDOW_S", "1.5"}});
    ADD_FAILURE() << "the service started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("TELEGRAM_RATE_WINDOW_S"), std::string::npos) << e.what();
  }
}

// ---- one service with a fake question endpoint ------------------------------------------

class TelegramBot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api = new FakeBotApi;
    asks = new FakeHttpServer(answer);
    root = new TempRoot;
    svc = new Service(root->path(), {{"DISABLE_STARTUP_INDEX", "1"},
                                     {"TELEGRAM_BOT_TOKEN", kToken},
                                     {"TELEGRAM_API", api->base()},
                                     {"STILLGLASS_BASE_URL", asks->url() + "/"},
                                     {"TELEGRAM_ALLOWLIST", "@Alice, -42"},
                                     {"TELEGRAM_RATE_N", "2"},
                                     {"TELEGRAM_RATE_WINDOW_S", "1"}});
  }
  static void TearDownTestSuite() {
    delete svc;
    delete root;
    delete asks;
    delete api;
  }

  // The question endpoint: echoes the question and the caller; "long" gets a long answer and
  // the re-index always fails.
  static Reply answer(const Captured& c) {
    if (c.target.starts_with("/reindex")) return Reply::status(500, "Internal Server Error", "text/plain");
    Json body = Json::parse(c.body);
    const std::string q = body.at("question").get<std::string>();
    if (q == "long") return Reply::json(sg::json::dump_compact(Json{{"answer", long_answer()}, {"meta", {}}}));
    // "rated ...": an answer with its id and feedback token, as the service sends them.
    if (q.starts_with("rated ")) {
      const std::string id = q == "rated bad id" ? std::string(kAnswerId).substr(1) : kAnswerId;
      const std::string text = q == "rated long" ? long_answer() : "Q=" + q;
      return Reply::status(200, sg::json::dump_compact(Json{{"answer", text}, {"meta", {}}}), "application/json",
                           "X-Answer-Id: " + id + "\r\nX-Feedback-Token: " + kFeedbackToken + "\r\n");
    }
    return Reply::json(sg::json::dump_compact(
        Json{{"answer", "Q=" + q + "|U=" + body.at("user").get<std::string>()}, {"meta", {}}}));
  }
  static std::string long_answer() {
    return std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\r\n" + std::string(8000, 'c') + "\nend";
  }

  static FakeBotApi* api;
  static FakeHttpServer* asks;
  static TempRoot* root;
  static Service* svc;
};
FakeBotApi* TelegramBot::api = nullptr;
FakeHttpServer* TelegramBot::asks = nullptr;
TempRoot* TelegramBot::root = nullptr;
Service* TelegramBot::svc = nullptr;

TEST_F(TelegramBot, WarnsAtStartUpWithoutASecret) {
  EXPECT_NE(svc->stderr_text().find("TELEGRAM_SECRET_TOKEN is not set"), std::string::npos);
  EXPECT_FALSE(any_output_contains(*svc, "SECRET-BOT-TOKEN"));
}

TEST_F(TelegramBot, MessageSelectionAndAllowList) {
  struct Case {
    Json update;
    Json chat;
    std::vector<std::string> texts;
  } cases[] = {
      {message(-42, " who? "), -42, {"Q=who?|U=tg:-42"}},
      {message(1001, "edited", "alice", "edited_message"), 1001, {"Q=edited|U=tg:alice"}},
      {Json{{"message", {{"chat", {{"id", 1002}}}, {"from", {{"username", "ALICE"}}}, {"caption", "a photo"}}}},
       1002, {"Q=a photo|U=tg:ALICE"}},
      {Json{{"message", {{"chat", {{"id", 1003}}}, {"from", {{"username", "@Alice"}}}, {"text", "hi"}}}},
       1003, {"Q=hi|U=tg:@Alice"}},
      // Ignored: no text or caption, other update kinds, senders outside the allow-list.
      {Json{{"message", {{"chat", {{"id", -42}}}, {"photo", Json::array({{{"file_id", "x"}}})}}}}, -42, {}},
      {Json{{"update_id", 3}, {"callback_query", {{"id", "1"}, {"data", "x"}}}}, -42, {}},
      {message(-42, "post", nullptr, "channel_post"), -42, {}},
      {message(42, "not -42"), 42, {}},
      {message(1004, "hi", "bob"), 1004, {}},
  };
  const size_t asked_before = asks->requests().size();
  size_t expected_asks = 0;
  for (const auto& c : cases) {
    const size_t before = api->texts(c.chat).size();
    expect_ok(deliver(*svc, c.update));
    auto texts = api->texts(c.chat);
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    EXPECT_EQ(texts, c.texts) << c.update.dump();
    expected_asks += c.texts.size();
  }
  EXPECT_EQ(asks->requests().size() - asked_before, expected_asks);
}

TEST_F(TelegramBot, Commands) {
  struct Case {
    std::string text;
    std::string reply;
  } cases[] = {
      {"/start", "🪞 Stillglass V4 ready.\nUse /ask <question> or just send a message."},
      {"/started", "🪞 Stillglass V4 ready.\nUse /ask <question> or just send a message."},
      {"/ping", "pong"},
      {"/pingpong", "pong"},
      {"/ask who made Rivo?", "Q=who made Rivo?|U=tg:alice"},
      {"/ask", "Q=|U=tg:alice"},
      {"/asking", "Q=/asking|U=tg:alice"},
      {"/ask@SomeBot what", "Q=/ask@SomeBot what|U=tg:alice"},
  };
  long long chat = 2000;
  for (const auto& c : cases) {
    expect_ok(deliver(*svc, message(++chat, c.text, "alice")));
    EXPECT_EQ(api->texts(chat), std::vector<std::string>{c.reply}) << c.text;
  }
  auto last = Json::parse(asks->requests().back().body);
  EXPECT_EQ(last, (Json{{"user", "tg:alice"},
                        {"question", "/ask@SomeBot what"},
                        {"conversation_id", sg::hmac_sha256_hex(kToken, "chat:" + std::to_string(chat)).substr(0, 32)}}));
}

// Each chat is one conversation: its questions carry the same id, made from the bot token, and
// another chat's carry another; a group's negative id counts in decimal with its sign.
TEST_F(TelegramBot, EachChatIsOneConversation) {
  const size_t before = asks->requests().size();
  for (long long chat : {5001LL, 5002LL, 5001LL, -4200LL}) expect_ok(deliver(*svc, message(chat, "the vow?", "alice")));
  auto reqs = asks->requests();
  ASSERT_EQ(reqs.size() - before, 4u);
  std::vector<std::string> ids;
  for (size_t i = before; i < reqs.size(); ++i) ids.push_back(Json::parse(reqs[i].body).at("conversation_id"));
  auto id_of = [](const std::string& chat) { return sg::hmac_sha256_hex(kToken, "chat:" + chat).substr(0, 32); };
  EXPECT_EQ(ids, (std::vector<std::string>{id_of("5001"), id_of("5002"), id_of("5001"), id_of("-4200")}));
  EXPECT_NE(ids[0], ids[1]);
  // Each question shows "typing" in its chat before it is forwarded and answered.
  EXPECT_EQ(api->methods(5002), (std::vector<std::string>{"sendChatAction typing", "sendMessage"}));
  EXPECT_EQ(api->methods(5001), (std::vector<std::string>{"sendChatAction typing", "sendMessage",
                                                          "sendChatAction typing", "sendMessage"}));
}

TEST_F(TelegramBot, LongAnswerIsCutAtLineEnds) {
  expect_ok(deliver(*svc, message(3000, "long", "alice")));
  const std::string c(8000, 'c');
  EXPECT_EQ(api->texts(3000), (std::vector<std::string>{
                                   std::string(3000, 'a') + "\n",
                                   std::string(3000, 'b') + "\r\n",
                                   c.substr(0, 3900),
                                   c.substr(3900, 3900),
                                   c.substr(7800) + "\n",
                                   "end",
                               }));
}

// Thumbs go under the last piece of an answer that carries a well-formed id and token, and only
// there; each button's data fits Telegram's 64 bytes.
TEST_F(TelegramBot, ThumbsUnderTheLastPieceOfARatableAnswer) {
  struct Case {
    long long chat;
    std::string question;
    size_t messages;
    bool thumbs;
  } cases[] = {
      {6001, "rated long", 6, true},
      {6002, "rated short", 1, true},
      {6003, "plain", 1, false},
      {6004, "rated bad id", 1, false},
  };
  for (const auto& c : cases) {
    expect_ok(deliver(*svc, message(c.chat, c.question, "alice")));
    auto sent = api->sent_messages(c.chat);
    ASSERT_EQ(sent.size(), c.messages) << c.question;
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_TRUE(thumbs(sent[i]).empty()) << c.question << " " << i;
    auto data = thumbs(sent.back());
    if (!c.thumbs) {
      EXPECT_TRUE(data.empty()) << c.question;
      continue;
    }
    ASSERT_EQ(data.size(), 2u) << c.question;
    EXPECT_TRUE(data[0].starts_with("f:u:")) << data[0];
    EXPECT_TRUE(data[1].starts_with("f:d:")) << data[1];
    // The answer id and the token's first 16 bytes, as 16 bytes of base64url each.
    EXPECT_EQ(data[0].substr(4), "ASNFZ4mrze8BI0VniavN7w:ABEiM0RVZneImaq7zN3u_w");
    for (const std::string& d : data) EXPECT_LE(d.size(), 64u);
  }
}

// Presses are answered whatever they carry; only the allow-list silences them.
TEST_F(TelegramBot, PressesThatRecordNothingAreAnsweredSo) {
  const std::string unknown_answer = "f:u:ASNFZ4mrze8BI0VniavN7w:ABEiM0RVZneImaq7zN3u_w";
  struct Case {
    Json update;
    std::string query_id;
    std::vector<std::string> answers;
  } cases[] = {
      {press(7001, "q-unknown", unknown_answer), "q-unknown", {kPressRefused}},
      {press(7001, "q-garbage", "f:u:not-ours"), "q-garbage", {kPressRefused}},
      {press(7002, "q-stranger", unknown_answer, "bob"), "q-stranger", {}},
  };
  for (const auto& c : cases) {
    expect_ok(deliver(*svc, c.update));
    EXPECT_EQ(api->press_answers(c.query_id), c.answers) << c.update.dump();
  }
  EXPECT_TRUE(api->texts(7001).empty());
}

TEST_F(TelegramBot, RateLimitPerChatWithinTheWindowAndAfterIt) {
  const Json chat = 4000;
  for (const char* q : {"one", "two", "three"}) expect_ok(deliver(*svc, message(chat, q, "alice")));
  EXPECT_EQ(api->texts(chat), (std::vector<std::string>{"Q=one|U=tg:alice", "Q=two|U=tg:alice", kSlowDown}));
  // Another chat has its own budget.
  expect_ok(deliver(*svc, message(4001, "other", "alice")));
  EXPECT_EQ(api->texts(4001), std::vector<std::string>{"Q=other|U=tg:alice"});

  // Refused updates are not recorded: the chat is let in again once its oldest time is a
  // window old. Poll until then.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string last = kSlowDown;
  while (last == kSlowDown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    expect_ok(deliver(*svc, message(chat, "again", "alice")));
    last = api->texts(chat).back();
  }
  EXPECT_EQ(last, "Q=again|U=tg:alice");
}

TEST_F(TelegramBot, ReloadReportsAFailedReindex) {
  const Json chat = 5000;
  expect_ok(deliver(*svc, message(chat, "/reload", "alice")));
  auto texts = api->wait_texts(chat, 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "♻️ Reloading scroll index...");
  EXPECT_EQ(texts[1], "🔄 Rebuilding RAG index...");
  EXPECT_TRUE(texts[2].starts_with("❌ Reload failed: ")) << texts[2];
  EXPECT_NE(texts[2].find("500"), std::string::npos) << texts[2];
}

// ---- the service answering its own bot ---------------------------------------------------

void write_telegram_scrolls(const TempRoot& root) {
  root.write("lore-scrolls/RIVO_L201.md", "# Lantern\n\nThe lantern of Rivoland burns beside the pond.\n");
  root.write("lore-scrolls/RIVO_L202.md", "# Ledger\n\nTravelers read the ledger by the lantern's light.\n");
  root.write("lore-scrolls/RIVO_QA101.md", "# Questions\n\nWho keeps the lantern? The patient keepers.\n");
}

TEST(TelegramSelf, ReloadReportSucceedsAgainstTheService) {
  TempRoot root;
  write_telegram_scrolls(root);
  FakeBotApi api;
  const std::string port = free_port();
  Service svc(root.path(), {{"PORT", port},
                            {"DISABLE_STARTUP_INDEX", "1"},
                            {"STILLGLASS_LLM_ENABLED", "0"},
                            {"TELEGRAM_BOT_TOKEN", kToken},
                            {"TELEGRAM_API", api.base()},
                            {"STILLGLASS_BASE_URL", "http://127.0.0.1:" + port}});
  expect_ok(deliver(svc, message(7, "/reload")));
  auto texts = api.wait_texts(7, 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "✅ Reloaded. Scrolls: 3 | Arcs: {'RIVO_L': 2, 'RIVO_QA': 1}");
  ASSERT_TRUE(svc.wait_for_line("\"evt\": \"reindex.done\""));
}

// With an operator token the reload sends it; only the admin chats may reload; the bot's own
// asks are not counted by the ask limit, while the same address asking directly is.
TEST(TelegramSelf, ReloadThroughTheOperatorTokenForAdminChatsAndOwnAsksNotLimited) {
  TempRoot root;
  write_telegram_scrolls(root);
  FakeBotApi api;
  const std::string port = free_port();
  const std::string op_token = "op-Telegram-Reload-55";
  Service svc(root.path(), {{"PORT", port},
                            {"DISABLE_STARTUP_INDEX", "1"},
                            {"STILLGLASS_LLM_ENABLED", "0"},
                            {"OPERATOR_TOKEN", op_token},
                            {"TELEGRAM_ADMIN_CHAT_IDS", "7, -42"},
                            {"ASK_RATE_PER_MIN", "1"},
                            {"TELEGRAM_BOT_TOKEN", kToken},
                            {"TELEGRAM_API", api.base()},
                            {"STILLGLASS_BASE_URL", "http://127.0.0.1:" + port}});
  EXPECT_EQ(svc.post("/reindex", "").status, 401);

  expect_ok(deliver(svc, message(7, "/reload")));
  auto texts = api.wait_texts(7, 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "✅ Reloaded. Scrolls: 3 | Arcs: {'RIVO_L': 2, 'RIVO_QA': 1}");

  // Another chat's reload is dropped without a word, and nothing is re-indexed for it.
  expect_ok(deliver(svc, message(8, "/reload", "alice")));
  EXPECT_TRUE(api.texts(8).empty());
  EXPECT_TRUE(api.methods(8).empty());
  expect_ok(deliver(svc, message(8, "/ping", "alice")));  // the chat itself is still served
  EXPECT_EQ(api.texts(8), (std::vector<std::string>{"pong"}));
  size_t loads = 0;
  for (const auto& l : svc.lines()) loads += l.find("\"evt\": \"reindex.done\"") != std::string::npos;
  EXPECT_EQ(loads, 1u);

  // Two questions through the bot within the minute, both answered.
  for (int i = 0; i < 2; ++i) expect_ok(deliver(svc, message(9, "thank you")));
  texts = api.texts(9);
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_EQ(t.find("Too many questions"), std::string::npos) << t;
  // The same loopback address asking directly has its one ask, then waits.
  EXPECT_EQ(svc.post("/ask", R"({"question": "thank you"})").status, 200);
  EXPECT_EQ(svc.post("/ask", R"({"question": "thank you"})").status, 429);
  EXPECT_FALSE(any_output_contains(svc, op_token));
}

// While a webhook waits for its own nested POST /ask (held at the model endpoint), every
// other route still answers, the blocking ones on the worker pool included.
TEST(TelegramSelf, NestedAskDoesNotStallTheService) {
  TempRoot root;
  write_telegram_scrolls(root);
  FakeBotApi api;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeHttpServer model([&](const Captured&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    Json body{{"choices", Json::array({Json{{"message", Json{{"content", "Traveler, the lantern answers."}}}}})}};
    return Reply::json(sg::json::dump_compact(body));
  });
  auto release = [&] {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  };
  const std::string port = free_port();
  Service svc(root.path(), {{"PORT", port},
                            {"LLM_BASE_URL", model.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
                            {"TELEGRAM_BOT_TOKEN", kToken},
                            {"TELEGRAM_API", api.base()},
                            {"STILLGLASS_BASE_URL", "http://127.0.0.1:" + port}});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", 30s));

  auto webhook = std::async(std::launch::async, [&] {
    return deliver(svc, message(8, "Who keeps the lantern of Rivoland?", "alice"));
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (model.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(model.requests().empty()) << "the nested ask never reached the model";

  EXPECT_EQ(svc.get("/health").status, 200);
  EXPECT_EQ(svc.get("/reindex/status").status, 200);
  EXPECT_EQ(svc.get("/memory/status").status, 200);
  auto farewell = svc.post("/ask", R"({"user": "u", "question": "thank you"})");
  EXPECT_EQ(farewell.status, 200) << farewell.body;
  EXPECT_EQ(webhook.wait_for(0s), std::future_status::timeout) << "the webhook did not wait";

  release();
  expect_ok(webhook.get());
  auto texts = api.texts(8);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Traveler"), std::string::npos) << texts[0];
}

// An answer through the service itself: Telegram's HTML with the model's markup escaped, and
// the cited scrolls by title (a hostile one and an overlong one among them), linked under the
// public address, never by path.
TEST(TelegramSelf, AnswerIsHtmlWithTheCitedScrollsTitles) {
  TempRoot root;
  root.write("lore-scrolls/RIVO_L401.md",
             "# The <script>alert(1)</script> Lantern\n\nThe lantern of Rivoland burns beside the pond.\n");
  root.write("lore-scrolls/RIVO_L402.md", "# " + std::string(2000, 'W') +
                                               "\n\nThe keepers of the lantern of Rivoland guard it with patience.\n");
  FakeBotApi api;
  FakeHttpServer model([](const Captured&) {
    Json msg{{"content", "**Traveler**, the <script>alert(1)</script> lantern burns beside the pond, and its "
                         "keepers guard it with *patience*."}};
    return Reply::json(sg::json::dump_compact(Json{{"choices", Json::array({Json{{"message", msg}}})}}));
  });
  const std::string port = free_port();
  Service svc(root.path(), {{"PORT", port},
                            {"LLM_BASE_URL", model.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
                            {"TELEGRAM_BOT_TOKEN", kToken},
                            {"TELEGRAM_API", api.base()},
                            {"PUBLIC_BASE_URL", "https://lore.example/web/"},
                            {"STILLGLASS_BASE_URL", "http://127.0.0.1:" + port}});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", 30s));
  expect_ok(deliver(svc, message(10, "Who keeps the lantern of Rivoland?", "alice")));

  auto sent = api.sent_messages(10);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("parse_mode", ""), "HTML");
  const std::string text = sent[0].at("text");
  EXPECT_NE(text.find("<b>Traveler</b>"), std::string::npos) << text;
  EXPECT_NE(text.find("<i>patience</i>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<script>"), std::string::npos) << text;
  EXPECT_EQ(text.find(root.path()), std::string::npos) << text;
  EXPECT_EQ(text.find(".md"), std::string::npos) << text;

  const size_t line = text.rfind("\nSources: ");
  ASSERT_NE(line, std::string::npos) << text;
  const std::string sources = text.substr(line + 1);
  const std::string hostile = "<a href=\"https://lore.example/web/scroll.html?name=RIVO_L401\">The "
                              "&lt;script&gt;alert(1)&lt;/script&gt; Lantern</a>";
  const std::string overlong = "<a href=\"https://lore.example/web/scroll.html?name=RIVO_L402\">" +
                               std::string(200, 'W') + "\u2026</a>";
  EXPECT_NE(sources.find(hostile), std::string::npos) << sources;
  EXPECT_NE(sources.find(overlong), std::string::npos) << sources;
}

// A thumb pressed in a group chat is recorded against the answer and answered; the last press
// counts, and a press whose token part was changed records nothing. On both record stores.
class TelegramThumbs : public ::testing::TestWithParam<std::string> {};

TEST_P(TelegramThumbs, PressIsRecordedAndTheLastPressCounts) {
  TempRoot root;
  FakeBotApi api;
  const std::string port = free_port();
  Service::Env env = {{"PORT", port},
                      {"OPERATOR_TOKEN", "keeper-token"},
                      {"TELEGRAM_BOT_TOKEN", kToken},
                      {"TELEGRAM_API", api.base()},
                      {"STILLGLASS_BASE_URL", "http://127.0.0.1:" + port}};
  if (GetParam() == "postgresql") {
    SG_PG_SERVER_OR_SKIP(pg);
    env["DATABASE_URL"] = pg->new_database();
  }
  Service svc(root.path(), env);
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", 30s));
  const Json group = -1001;
  expect_ok(deliver(svc, message(group, "Who created Rivo?", "alice")));
  auto sent = api.sent_messages(group);
  ASSERT_FALSE(sent.empty());
  const auto data = thumbs(sent.back());
  ASSERT_EQ(data.size(), 2u) << sent.back().dump();

  const std::vector<std::string> auth{"Authorization: Bearer keeper-token"};
  // The answer's ratings in the most asked report, and whether it counts as a gap.
  auto ratings = [&] {
    auto r = svc.get("/insights/top?days=1", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json report = Json::parse(r.body);
    for (const Json& g : report.at("groups"))
      if (g.at("label") == "Who created Rivo?") return std::pair<int, int>{g.at("up"), g.at("down")};
    ADD_FAILURE() << r.body;
    return std::pair<int, int>{-1, -1};
  };
  auto rated_down_gaps = [&] {
    auto r = svc.get("/insights/gaps?days=1", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    int n = 0;
    const Json report = Json::parse(r.body);
    for (const Json& g : report.at("groups")) n += g.at("reasons").value("rated_down", 0);
    return n;
  };

  expect_ok(deliver(svc, press(group, "q-down", data[1], "alice")));
  EXPECT_EQ(api.press_answers("q-down"), std::vector<std::string>{kPressThanks});
  EXPECT_EQ(ratings(), (std::pair<int, int>{0, 1}));
  EXPECT_EQ(rated_down_gaps(), 1);

  expect_ok(deliver(svc, press(group, "q-up", data[0], "bob")));
  EXPECT_EQ(api.press_answers("q-up"), std::vector<std::string>{kPressThanks});
  EXPECT_EQ(ratings(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(rated_down_gaps(), 0);

  // The token part changed in its first character: refused, nothing stored.
  std::string forged = data[1];
  const size_t token_at = forged.rfind(':') + 1;
  forged[token_at] = forged[token_at] == 'A' ? 'B' : 'A';
  expect_ok(deliver(svc, press(group, "q-forged", forged, "alice")));
  EXPECT_EQ(api.press_answers("q-forged"), std::vector<std::string>{kPressRefused});
  // The same data sent as a message is a question, not a press.
  expect_ok(deliver(svc, message(group, data[1], "alice")));
  EXPECT_EQ(ratings(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(rated_down_gaps(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, TelegramThumbs, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// A reload report still waiting for its re-index does not hold up a stop.
TEST(TelegramSelf, PendingReloadReportDoesNotDelayTheStop) {
  TempRoot root;
  FakeBotApi api;
  FakeHttpServer silent([](const Captured&) { return Reply::never(); });
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                            {"TELEGRAM_BOT_TOKEN", kToken},
                            {"TELEGRAM_API", api.base()},
                            {"STILLGLASS_BASE_URL", silent.url()}});
  expect_ok(deliver(svc, message(9, "/reload")));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (silent.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(silent.requests().empty()) << "the report never asked for the re-index";
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(api.texts(9).size(), 2u);
}

}  // namespace
