// The bot against loopback fakes of the Bot API and of the service it asks, on a private
// event loop: the failure paths of the question and the reload report, and what leaves the
// process when a send fails.
#include "channels/telegram.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
using sg::Json;
using sgtest::Captured;
using sgtest::FakeHttpServer;
using sgtest::Reply;

// What one webhook delivery ended with; error stays null when the coroutine finished without
// throwing.
struct Outcome {
  sg::web::Response response;
  std::exception_ptr error;
};

// Runs one webhook delivery, and any report it starts, to the end.
Outcome deliver(sg::channels::TelegramBot& bot, const std::string& body,
                std::optional<std::string> secret = std::nullopt) {
  // A fresh loop per delivery: run() returns only once the loop has no work left, so the
  // completion handler has filled out before it is returned.
  asio::io_context ioc;
  Outcome out;
  asio::co_spawn(ioc, bot.webhook(std::move(secret), body),
                 [&](std::exception_ptr e, sg::web::Response r) {
                   out.error = e;
                   out.response = std::move(r);
                 });
  ioc.run();
  return out;
}

// A minimal update holding a message with its chat id and text; chat 42 is the chat_id the HTML
// expectations below use.
std::string update(const std::string& text, long long chat = 42) {
  return sg::json::dump_compact(Json{{"message", {{"chat", {{"id", chat}}}, {"text", text}}}});
}

// Texts sent to the chat, in order (the typing action before each question is not a text).
std::vector<std::string> sent(const FakeHttpServer& api) {
  std::vector<std::string> out;
  for (const Captured& c : api.requests()) {
    if (c.target == "/botT/sendChatAction") continue;
    // Any other call fails the test; sendChatAction requests are skipped.
    EXPECT_EQ(c.target, "/botT/sendMessage");
    Json body = Json::parse(c.body);
    // Exactly two fields, so a body that also carries parse_mode or reply_markup fails here; the
    // HTML tests use send_bodies instead.
    EXPECT_EQ(body.size(), 2u);
    out.push_back(body.at("text").get<std::string>());
  }
  return out;
}

class TelegramBotTest : public ::testing::Test {
 protected:
  // The Bot API base ends in /botT to match token "T", which is why captured targets read
  // "/botT/...".
  std::shared_ptr<sg::channels::TelegramBot> bot(std::string base_url) {
    sg::channels::TelegramSettings s;
    s.bot_token = "T";
    s.api_base = api.url() + "/botT";
    s.base_url = std::move(base_url);
    return std::make_shared<sg::channels::TelegramBot>(s);
  }

  FakeHttpServer api{[](const Captured&) { return Reply::json(R"({"ok": true})"); }};
};

TEST_F(TelegramBotTest, QuestionFailuresReachTheChat) {
  struct Case {
    Reply reply;
    std::string expected;  // the whole text, or a prefix ending in ": "
  } cases[] = {
      {Reply::status(422, R"({"detail": [{"loc": ["body", "question"]}]})"),
       "{\n  \"detail\": [\n    {\n      \"loc\": [\n        \"body\",\n        \"question\"\n      ]\n    }\n  ]\n}"},
      {Reply::status(500, "Internal Server Error", "text/plain"), "⚠️ Stillglass error: "},
      {Reply::json("[1, 2]"), "⚠️ Stillglass error: "},
      {Reply::raw("garbage\r\n\r\n"), "⚠️ Stillglass error: "},
  };
  for (auto& c : cases) {
    // A fresh pair of fakes per case keeps each case's sent list free of earlier messages.
    FakeHttpServer service([&](const Captured&) { return c.reply; });
    FakeHttpServer fresh_api([](const Captured&) { return Reply::json("{}"); });
    sg::channels::TelegramSettings s;
    s.bot_token = "T";
    s.api_base = fresh_api.url() + "/botT";
    s.base_url = service.url();
    auto b = std::make_shared<sg::channels::TelegramBot>(s);
    Outcome out = deliver(*b, update("why?"));
    ASSERT_FALSE(out.error);
    // Telegram is answered {"ok":true} even though the question failed.
    EXPECT_EQ(out.response.body, R"({"ok":true})");
    auto texts = sent(fresh_api);
    // One text only: the failure message takes the answer's place.
    ASSERT_EQ(texts.size(), 1u);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(texts[0].starts_with(c.expected)) << texts[0];
      EXPECT_GT(texts[0].size(), c.expected.size()) << "the error's text is missing";
    } else {
      EXPECT_EQ(texts[0], c.expected);
    }
  }
}

TEST_F(TelegramBotTest, UnreachableServiceIsAnErrorMessage) {
  // Nothing listens on loopback port 1, so the connection is refused.
  auto b = bot("http://127.0.0.1:1");
  Outcome out = deliver(*b, update("why?"));
  ASSERT_FALSE(out.error);
  auto texts = sent(api);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("⚠️ Stillglass error: ")) << texts[0];
}

TEST_F(TelegramBotTest, ReloadReportOutcomes) {
  // The expected report lists the arcs by count, 3 before 1, not in the order they appear in this
  // JSON.
  const std::string ok_status =
      R"({"ok": true, "scrolls_loaded": 4, "indexing": false, "index_stats": {"added": 4, "arcs": {"RIVO_L": 1, "RIVO_QA": 3}}})";
  struct Case {
    Reply reindex;
    Reply status;
    std::string last;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {Reply::json(R"({"ok": true})"), Reply::json(ok_status),
       "✅ Reloaded. Scrolls: 4 | Arcs: {'RIVO_QA': 3, 'RIVO_L': 1}"},
      {Reply::status(500, "Internal Server Error", "text/plain"), Reply::json(ok_status),
       "❌ Reload failed: "},
      {Reply::json(R"({"ok": true})"), Reply::status(404, R"({"detail": "Not Found"})"),
       "❌ Reload failed: "},
      {Reply::json(R"({"ok": true})"), Reply::json("not json"), "❌ Reload failed: "},
  };
  for (auto& c : cases) {
    FakeHttpServer service([&](const Captured& req) {
      // Routes by target: the reindex call gets the case's reindex reply, and every other call
      // gets the status reply.
      return req.target.starts_with("/reindex") ? c.reindex : c.status;
    });
    FakeHttpServer fresh_api([](const Captured&) { return Reply::json("{}"); });
    sg::channels::TelegramSettings s;
    s.bot_token = "T";
    s.api_base = fresh_api.url() + "/botT";
    s.base_url = service.url();
    auto b = std::make_shared<sg::channels::TelegramBot>(s);
    ASSERT_FALSE(deliver(*b, update("/reload")).error);

    auto texts = sent(fresh_api);
    // Three texts whatever the outcome: two progress messages, then the result or the failure.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "♻️ Reloading scroll index...");
    EXPECT_EQ(texts[1], "🔄 Rebuilding RAG index...");
    if (c.last.ends_with(": "))
      EXPECT_TRUE(texts[2].starts_with(c.last) && texts[2].size() > c.last.size()) << texts[2];
    else
      EXPECT_EQ(texts[2], c.last);

    auto calls = service.requests();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    // The pattern parameter arrives percent-encoded, with background=false and an empty body.
    EXPECT_EQ(calls[0].target, "/reindex?pattern=%2A%2A%2F%2A&background=false");
    EXPECT_EQ(calls[0].body, "");
    // A failed reindex may end the report after the first call; when a second call is made, it
    // must be the status read.
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].method + " " + calls[1].target, "GET /status");
    }
  }
}

TEST_F(TelegramBotTest, FailedSendIsLoggedWithoutTheTokenAndHandlingGoesOn) {
  sg::channels::TelegramSettings s;
  // The token sits in both settings, and port 1 makes every send fail, so the log line is produced
  // and must not contain the token.
  s.bot_token = "123:SECRETTOKEN";
  s.api_base = "http://127.0.0.1:1/bot123:SECRETTOKEN";
  s.base_url = "http://127.0.0.1:1";
  auto b = std::make_shared<sg::channels::TelegramBot>(s);
  testing::internal::CaptureStderr();
  Outcome out = deliver(*b, update("why?"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.error);
  // A failed send still leaves the webhook answering 200.
  EXPECT_EQ(out.response.status, 200);
  EXPECT_NE(err.find("tg send failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRETTOKEN"), std::string::npos) << err;
}

// The sendMessage bodies, in order.
std::vector<Json> send_bodies(const FakeHttpServer& api) {
  std::vector<Json> out;
  for (const Captured& c : api.requests())
    if (c.target == "/botT/sendMessage") out.push_back(Json::parse(c.body));
  return out;
}

Json html_message(const std::string& text) {
  return Json{{"chat_id", 42}, {"text", text}, {"parse_mode", "HTML"}};
}

// Markdown bold and italic, a raw script tag and an ampersand: the expected HTML below turns **
// into <b> and * into <i>, and escapes <, > and &.
const char* const kMarkedUpAnswer =
    R"({"answer": "**Traveler**, the <script>alert(1)</script> lantern *burns* & waits.",
        "meta": {"provenance": ["/srv/lore/RIVO_L025.md · epoch3", "/srv/lore/RIVO_QA127.md"],
                 "harmony": 0.7, "pins": []}})";
const char* const kAnswerHtml =
    "<b>Traveler</b>, the &lt;script&gt;alert(1)&lt;/script&gt; lantern <i>burns</i> &amp; waits.";

// Answers go in Telegram's HTML, the cited scrolls' titles after them: linked to the reader
// under the public address when there is one, plain titles otherwise.
TEST_F(TelegramBotTest, AnswersGoInHtmlFollowedByTheirSources) {
  FakeHttpServer service([](const Captured&) { return Reply::json(kMarkedUpAnswer); });
  struct Case {
    std::string public_base_url;
    std::string sources_html;
  } cases[] = {
      {"", "Sources: The &lt;i&gt;Lantern&lt;/i&gt; \u00b7 Q&amp;A: Who keeps it?"},
      {"https://lore.example/web",
       "Sources: <a href=\"https://lore.example/web/scroll.html?name=RIVO_L025\">The &lt;i&gt;Lantern&lt;/i&gt;</a>"
       " \u00b7 <a href=\"https://lore.example/web/scroll.html?name=RIVO_QA127\">Q&amp;A: Who keeps it?</a>"},
  };
  for (const auto& c : cases) {
    FakeHttpServer fresh_api([](const Captured&) { return Reply::json(R"({"ok": true})"); });
    sg::channels::TelegramSettings s;
    s.bot_token = "T";
    s.api_base = fresh_api.url() + "/botT";
    s.base_url = service.url();
    s.public_base_url = c.public_base_url;
    Json looked_up;
    // The lookup records the provenance it is handed and returns titles holding markup characters,
    // which must come out escaped.
    auto b = std::make_shared<sg::channels::TelegramBot>(s, sg::channels::wall_clock_now, [&](const Json& provenance) {
      looked_up = provenance;
      return std::vector<sg::channels::CitedScroll>{{"RIVO_L025", "The <i>Lantern</i>"}, {"RIVO_QA127", "Q&A: Who keeps it?"}};
    });
    ASSERT_FALSE(deliver(*b, update("why?")).error);
    // A single message: the answer's HTML, a blank line, then the sources line, with titles joined
    // by " · " and linked as base + "/scroll.html?name=" + name when a public address is set.
    EXPECT_EQ(send_bodies(fresh_api), std::vector<Json>{html_message(std::string(kAnswerHtml) + "\n\n" + c.sources_html)});
    EXPECT_EQ(looked_up, Json::parse(kMarkedUpAnswer)["meta"]["provenance"]);
  }
}

// Only a 400 (markup refused) brings the plain resend, of that piece alone; a lookup that fails
// costs the sources line, never the answer.
TEST_F(TelegramBotTest, RefusedPieceIsSentAgainPlain) {
  // 3891 bytes ending in a newline; the expected bodies show the answer cut right after that
  // newline.
  const std::string first = std::string(3890, 'a') + "\n";  // the answer is two pieces
  const std::string second = "**refuse me** <b>";
  FakeHttpServer service([&](const Captured&) {
    return Reply::json(sg::json::dump_compact(Json{{"answer", first + second}, {"meta", {{"provenance", {"x"}}}}}));
  });
  struct Case {
    Reply refusal;
    // With a 400 the second piece goes again as its raw text without parse_mode; with a 500
    // nothing is resent.
    std::vector<Json> sent;
  } cases[] = {
      {Reply::status(400, R"({"ok": false, "description": "can't parse entities"})"),
       {html_message(first), html_message("<b>refuse me</b> &lt;b&gt;"), Json{{"chat_id", 42}, {"text", second}}}},
      {Reply::status(500, R"({"ok": false})"), {html_message(first), html_message("<b>refuse me</b> &lt;b&gt;")}},
  };
  for (auto& c : cases) {
    FakeHttpServer fresh_api([&](const Captured& req) {
      // Only the HTML attempt of the second piece is refused; the first piece and any plain resend
      // succeed.
      const bool refuse = req.body.find("refuse me") != std::string::npos && req.body.find("parse_mode") != std::string::npos;
      return refuse ? c.refusal : Reply::json(R"({"ok": true})");
    });
    sg::channels::TelegramSettings s;
    s.bot_token = "T";
    s.api_base = fresh_api.url() + "/botT";
    s.base_url = service.url();
    auto b = std::make_shared<sg::channels::TelegramBot>(
        s, sg::channels::wall_clock_now,
        [](const Json&) -> std::vector<sg::channels::CitedScroll> { throw std::runtime_error("index gone"); });
    testing::internal::CaptureStderr();
    ASSERT_FALSE(deliver(*b, update("why?")).error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(send_bodies(fresh_api), c.sent);
    EXPECT_NE(err.find("tg sources failed: index gone"), std::string::npos) << err;
  }
}

// A ratable answer whose HTML is refused keeps its thumbs in the plain resend; a press reaches
// the recorder as the answer id and the token's first 16 bytes, and its answer says what became
// of it: stored, refused, or failed (logged).
TEST_F(TelegramBotTest, ThumbsSurviveAPlainResendAndPressesAreAnswered) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string token = "00112233445566778899aabbccddeeff" + std::string(32, 'f');
  // The answer id and feedback token arrive as response headers, and meta carries no provenance.
  FakeHttpServer service([&](const Captured&) {
    return Reply::status(200, R"({"answer": "**refuse me** <b>", "meta": {}})", "application/json",
                         "X-Answer-Id: " + id + "\r\nX-Feedback-Token: " + token + "\r\n");
  });
  // Every HTML message is refused, so the answer always falls back to the plain resend.
  FakeHttpServer fresh_api([](const Captured& req) {
    if (req.body.find("parse_mode") != std::string::npos) return Reply::status(400, R"({"ok": false})");
    return Reply::json(R"({"ok": true})");
  });
  sg::channels::TelegramSettings s;
  s.bot_token = "T";
  s.api_base = fresh_api.url() + "/botT";
  s.base_url = service.url();

  std::vector<sg::channels::FeedbackPress> seen;
  enum class Store { Yes, No, Fails } store = Store::Yes;
  // An empty cited lookup, and a recorder that keeps each press and then stores it, refuses it or
  // throws, as store says.
  auto b = std::make_shared<sg::channels::TelegramBot>(
      s, sg::channels::wall_clock_now, sg::channels::TelegramBot::CitedLookup{},
      [&](const sg::channels::FeedbackPress& p) {
        seen.push_back(p);
        if (store == Store::Fails) throw std::runtime_error("records gone");
        return store == Store::Yes;
      });
  ASSERT_FALSE(deliver(*b, update("why?")).error);
  auto bodies = send_bodies(fresh_api);
  ASSERT_EQ(bodies.size(), 2u);
  // Both the refused HTML attempt and the plain resend must carry the same keyboard built from the
  // id and token.
  const Json keyboard = *sg::channels::feedback_keyboard(id, token);
  EXPECT_EQ(bodies[0].at("reply_markup"), keyboard);
  EXPECT_EQ(bodies[1], (Json{{"chat_id", 42}, {"text", "**refuse me** <b>"}, {"reply_markup", keyboard}}));

  // Button [0][1] is the down vote, which is why each press must reach the recorder with up false.
  const std::string down = keyboard["inline_keyboard"][0][1]["callback_data"];
  struct Case {
    Store store;
    std::string answer;
    const char* logged;
  } cases[] = {
      {Store::Yes, "Thank you for rating this answer.", nullptr},
      {Store::No, "This answer can no longer be rated.", nullptr},
      {Store::Fails, "The rating could not be saved; please try again later.", "tg feedback failed: records gone"},
  };
  for (const auto& c : cases) {
    store = c.store;
    seen.clear();
    // Counted first so that each press can be shown to add exactly one Bot API call.
    const size_t before = fresh_api.requests().size();
    const std::string press = sg::json::dump_compact(
        Json{{"callback_query", {{"id", "q"}, {"data", down}, {"message", {{"chat", {{"id", 42}}}}}}}});
    testing::internal::CaptureStderr();
    ASSERT_FALSE(deliver(*b, press).error);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].up);
    EXPECT_EQ(seen[0].answer_id, id);
    EXPECT_EQ(seen[0].token_prefix, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    auto reqs = fresh_api.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, "/botT/answerCallbackQuery");
    // The reply to the press states the outcome; a thrown recorder error is also logged.
    EXPECT_EQ(Json::parse(reqs.back().body), (Json{{"callback_query_id", "q"}, {"text", c.answer}}));
    if (c.logged) EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
}

}  // namespace
