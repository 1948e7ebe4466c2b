/*
 * Drives the model client against a local fake HTTP server and checks what it sends, returns and
 * prints. Each test scripts one reply per request path, builds a client aimed at that server, runs
 * a blocking, awaitable or streaming chat call, and captures everything written to standard output
 * and error. The captured text is split into console lines and JSON event lines, which are matched
 * against patterns, while the server's record of requests shows targets, headers, body keys and
 * their order. Later groups cover the whole-call deadline, the answer size cap, stream fallbacks,
 * outcome counters and model status, the concurrency limit and settings read from environment
 * variables.
 */
#include "llm/client.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/env_guard.h"

#include "core/settings.h"
#include "llm/client_async.h"
#include "llm/model_status.h"
#include "observe/metrics.h"
#include "support/fake_http_server.h"
#include "util/regex.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using sg::Json;
using sgtest::Captured;
using sgtest::FakeHttpServer;
using sgtest::Reply;

// The failure tests search all captured output for this key, so a distinctive value makes any echo
// of it easy to find; header tests expect it after "Bearer ".
constexpr const char* kKey = "sk-test-4711";

// An OpenAI-compatible endpoint: one scripted reply per path, 404 elsewhere.
struct ModelEndpoint {
  // The reply map is moved into the handler, which looks up the request target; any path not in
  // the map gets a 404 with body "{}", so a request to an unexpected path shows up as a failure
  // rather than a hang.
  explicit ModelEndpoint(std::map<std::string, Reply> replies)
      : server([r = std::move(replies)](const Captured& c) {
          const auto it = r.find(c.target);
          return it == r.end() ? Reply::status(404, "{}") : it->second;
        }) {}

  // Each call builds a fresh client whose base is the server URL plus `suffix`; the defaults are a
  // 5 s timeout and a 120 s deadline. Tests override the key (empty, or with a line break), the
  // suffix (trailing slashes) and the two limits.
  sg::LLMClient client(std::string key = kKey, const std::string& suffix = "/v1",
                       double timeout = 5.0, double deadline = 120.0) const {
    sg::LLMSettings s;
    s.base = server.url() + suffix;
    s.key = std::move(key);
    s.model = "m1";
    s.timeout = timeout;
    s.deadline = deadline;
    return sg::LLMClient(s);
  }

  // A copy of every request the server has captured so far, in arrival order.
  std::vector<Captured> requests() const { return server.requests(); }

  FakeHttpServer server;
};

// The nested braces make "choices" an array of one object whose "message" holds "content", the
// chat shape: {"choices":[{"message":{"content":...}}]}.
Reply chat_reply(const std::string& content) {
  return Reply::json(sg::json::dump_compact(Json{{"choices", {{{"message", {{"content", content}}}}}}}));
}

// The same one-choice array but with a "text" field, the completion shape; the tests expect either
// shape to be accepted from either endpoint.
Reply text_reply(const std::string& text) {
  return Reply::json(sg::json::dump_compact(Json{{"choices", {{{"text", text}}}}}));
}

// One message per role, so the completion fallback can be checked to flatten each under its own
// tag in this order.
const Json kMessages = Json::array({
    {{"role", "system"}, {"content", "RULES"}},
    {{"role", "assistant"}, {"content", "(notes)\nN\n(end notes)"}},
    {{"role", "user"}, {"content", "who is rivo?"}},
});

// The request body is expected to list these after "model" and "messages" in exactly this order,
// so the order here is part of the tests.
const Json kOptions = {{"temperature", 0.2}, {"top_p", 0.9}, {"max_tokens", 900}};

struct Outcome {
  // Empty when the call gave no text.
  std::optional<std::string> text;
  std::vector<std::string> lines;   // console lines
  std::vector<std::string> events;  // event lines ({"evt": ...})
  std::string output;  // everything printed, standard output and error
};

// Runs `call` and keeps what it printed.
Outcome capture(const std::function<std::optional<std::string>()>& call) {
  // Both streams are captured so `output` can be searched for a leaked key, but only standard
  // output is split into lines below.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.text = call();
  const std::string out = testing::internal::GetCapturedStdout();
  o.output = out + testing::internal::GetCapturedStderr();
  // Empty pieces are skipped, so the trailing newline of the last line adds no empty entry.
  for (auto& line : sg::text::split(out, "\n")) {
    if (line.empty()) continue;
    (line.rfind("{\"evt\"", 0) == 0 ? o.events : o.lines).push_back(std::move(line));
  }
  return o;
}

// Forwards to the blocking chat call; the defaults let most tests pass only a client.
Outcome run_chat(const sg::LLMClient& client, const Json& messages = kMessages,
                 const Json& options = kOptions) {
  return capture([&] { return client.chat(messages, options); });
}

// The awaitable form, on a loop of its own.
Outcome run_async_chat(const sg::LLMClient& client) {
  return capture([&] {
    // A fresh single-threaded loop per call; run() returns once the spawned coroutine finishes,
    // and the completion handler ignores the exception pointer and keeps only the text.
    boost::asio::io_context loop(1);
    std::optional<std::string> text;
    boost::asio::co_spawn(loop, client.async_chat(kMessages, kOptions),
                          [&text](std::exception_ptr, std::optional<std::string> t) { text = std::move(t); });
    loop.run();
    return text;
  });
}

// Elapsed steady-clock time since `t0`, in seconds as a double.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The expected key lists are not alphabetical, so these checks rely on the parsed object keeping
// the keys in the order they appear in the body; value() throws on a body that is not JSON,
// failing the test.
std::vector<std::string> keys_of(const std::string& body) {
  const Json parsed = sg::json::parse(body).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Parses a captured request body; value() throws if it is not JSON.
Json body_of(const Captured& c) { return sg::json::parse(c.body).value(); }

// fullmatch means the pattern must cover the whole line, not just a part of it.
bool matches(const std::string& line, const std::string& pattern) {
  return sg::Regex(pattern).fullmatch(line).has_value();
}

TEST(LLMClient, ReturnsTrimmedChatTextAndLogsOkChat) {
  // The padding of spaces and a newline around the content checks that the returned text is
  // trimmed.
  ModelEndpoint endpoint({{"/v1/chat/completions", chat_reply("  Traveler, the glass is still.\n ")}});
  const auto run = run_chat(endpoint.client());

  // The trimmed text is 29 characters, which is the len= the log line must report.
  EXPECT_EQ(run.text, "Traveler, the glass is still.");
  ASSERT_EQ(run.lines.size(), 1u);
  // dt is printed with exactly two decimals followed by "s".
  EXPECT_TRUE(matches(run.lines[0], R"(\[LLM\] ok\(chat\) model=m1 dt=\d+\.\d\ds len=29)"))
      << run.lines[0];

  const auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kKey);
  // The chat body holds model and messages first, then the options in the caller's order.
  EXPECT_EQ(keys_of(seen[0].body),
            (std::vector<std::string>{"model", "messages", "temperature", "top_p", "max_tokens"}));
  const Json body = body_of(seen[0]);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"], kMessages);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 900);
}

// A first choice with only "text" is taken from the chat endpoint as is, so no completion request
// follows.
TEST(LLMClient, FirstChoiceWithTextAndNoMessageCountsAsChatText) {
  ModelEndpoint endpoint({{"/v1/chat/completions", text_reply("plain text answer")}});
  const auto run = run_chat(endpoint.client());
  EXPECT_EQ(run.text, "plain text answer");
  ASSERT_EQ(run.lines.size(), 1u);
  // len=17 is the length of "plain text answer".
  EXPECT_TRUE(matches(run.lines[0], R"(\[LLM\] ok\(chat\) model=m1 dt=\d+\.\d\ds len=17)"));
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST(LLMClient, ChatWithoutTextFallsBackToOneCompletionRequest) {
  // Four ways of having no chat text: an empty choices array, content of only whitespace
  // (including U+2003, so trimming covers more than ASCII spaces), no choices key at all, and a
  // null message with empty text.
  const std::vector<std::string> empty_bodies = {
      R"({"choices":[]})",
      R"({"choices":[{"message":{"content":" \n\t\u2003 "}}]})",
      R"({"id":"x"})",
      R"({"choices":[{"message":null,"text":""}]})",
  };
  for (const auto& empty : empty_bodies) {
    // A fresh server per body keeps the request counts of one case from leaking into the next.
    ModelEndpoint endpoint({{"/v1/chat/completions", Reply::json(empty)},
                            {"/v1/completions", text_reply(" from the completion ")}});
    const auto run = run_chat(endpoint.client());

    EXPECT_EQ(run.text, "from the completion") << empty;
    ASSERT_EQ(run.lines.size(), 2u) << empty;
    // The warning quotes the raw body as sg::json::dump renders it (the expected line is built the
    // same way), followed by "...".
    EXPECT_EQ(run.lines[0], "[LLM][WARN] empty content from /chat/completions; raw=" +
                                sg::json::dump(sg::json::parse(empty).value()) + "...");
    // len=19 is the length of "from the completion" after trimming its surrounding spaces.
    EXPECT_TRUE(matches(run.lines[1], R"(\[LLM\] ok\(comp\) model=m1 dt=\d+\.\d\ds len=19)"))
        << run.lines[1];

    const auto seen = endpoint.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/completions");
    EXPECT_EQ(seen[1].header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(keys_of(seen[1].body),
              (std::vector<std::string>{"model", "prompt", "temperature", "top_p", "max_tokens"}));
    // Each message becomes "<|role|>\n" plus its content and a newline, and a final
    // "<|assistant|>\n" is appended with no content after it.
    EXPECT_EQ(body_of(seen[1])["prompt"],
              "<|system|>\nRULES\n<|assistant|>\n(notes)\nN\n(end notes)\n<|user|>\nwho is rivo?\n"
              "<|assistant|>\n");
  }
}

// Each case scripts the completion endpoint after a chat reply with an empty choices array, so
// every call makes exactly two requests and logs the chat warning first.
TEST(LLMClient, CompletionOutcomes) {
  struct Case {
    const char* name;
    Reply completion;
    std::optional<std::string> text;
    std::vector<std::string> line_patterns;  // after the chat warning
  };
  const std::vector<Case> cases = {
      {"message content", chat_reply("via message"), "via message",
       {R"(\[LLM\] ok\(comp\) model=m1 dt=\d+\.\d\ds len=11)"}},
      {"both empty", text_reply("   "), std::nullopt,
       {R"(\[LLM\]\[WARN\] empty content from /completions; raw=\{"choices": \[\{"text": "   "\}\]\}\.\.\.)",
        R"(\[LLM\]\[ERR\] both endpoints returned empty content\.)"}},
      {"status 503", Reply::status(503, "{}"), std::nullopt,
       {R"(\[LLM\]\[ERR\] HTTPStatusError: status 503 from /completions)"}},
      {"not json", Reply::status(200, "<html>", "text/html"), std::nullopt,
       {R"(\[LLM\]\[ERR\] JSONDecodeError: .*)"}},
  };
  for (const auto& c : cases) {
    ModelEndpoint endpoint({{"/v1/chat/completions", Reply::json(R"({"choices":[]})")},
                            {"/v1/completions", c.completion}});
    const auto run = run_chat(endpoint.client());
    EXPECT_EQ(run.text, c.text) << c.name;
    // The first line is always the chat warning, so the case patterns are checked from index 1.
    ASSERT_EQ(run.lines.size(), 1 + c.line_patterns.size()) << c.name;
    for (size_t i = 0; i < c.line_patterns.size(); ++i)
      EXPECT_TRUE(matches(run.lines[i + 1], c.line_patterns[i])) << c.name << ": " << run.lines[i + 1];
    EXPECT_EQ(endpoint.requests().size(), 2u) << c.name;
  }
}

// Any failure of the chat request ends the call: the completion endpoint is scripted so a second
// request would be seen, yet only one is expected.
TEST(LLMClient, FailedChatRequestEndsTheCallWithoutCompletionRequest) {
  struct Case {
    const char* name;
    Reply chat;
    std::string line_pattern;
  };
  const std::vector<Case> cases = {
      {"status 500", Reply::status(500, R"({"error":"boom"})"),
       R"(\[LLM\]\[ERR\] HTTPStatusError: status 500 from /chat/completions)"},
      {"redirect", Reply::status(307, "", "text/plain", "Location: /v1/completions\r\n"),
       R"(\[LLM\]\[ERR\] HTTPStatusError: status 307 from /chat/completions .*)"},
      {"not json", Reply::status(200, "Traveler, plain text", "text/plain"),
       R"(\[LLM\]\[ERR\] JSONDecodeError: .*)"},
      {"invalid utf-8 json", Reply::json("{\"choices\":\"\xff\"}"), R"(\[LLM\]\[ERR\] JSONDecodeError: .*)"},
      {"closed mid-body", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"cho"),
       R"(\[LLM\]\[ERR\] ReceiveError: .*)"},
  };
  for (const auto& c : cases) {
    ModelEndpoint endpoint({{"/v1/chat/completions", c.chat},
                            {"/v1/completions", text_reply("must not be asked")}});
    const auto run = run_chat(endpoint.client());
    EXPECT_EQ(run.text, std::nullopt) << c.name;
    ASSERT_EQ(run.lines.size(), 1u) << c.name;
    EXPECT_TRUE(matches(run.lines[0], c.line_pattern)) << c.name << ": " << run.lines[0];
    EXPECT_EQ(endpoint.requests().size(), 1u) << c.name;
    // The key must not appear in any log line even when the request carried it.
    EXPECT_EQ(run.output.find(kKey), std::string::npos) << c.name;
  }
}

// With a 0.3 s timeout the call is expected to end at about that time with no text.
TEST(LLMClient, ServerThatNeverAnswersGivesNullAfterTheTimeout) {
  ModelEndpoint endpoint({{"/v1/chat/completions", Reply::never()}});
  const auto client = endpoint.client(kKey, "/v1", 0.3);
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = run_chat(client);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  EXPECT_EQ(run.text, std::nullopt);
  // The lower bound of 0.25 s leaves room for clock slack while still showing the timeout was
  // waited for.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 60.0);  // without the limit it would wait for ever: only that is told apart
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(matches(run.lines[0], R"(\[LLM\]\[ERR\] ReadTimeout: .*)")) << run.lines[0];
}

// ---- whole-call deadline and answer size ------------------------------------------------

constexpr const char* kDeadlineLine =
    R"(\[LLM\]\[ERR\] DeadlineTimeout: the model call did not finish within its deadline of 1\.0s \(at /chat/completions\))";

// A 1 s deadline against a reply sent one byte every 200 ms: the 5 s per-read timeout never fires,
// yet the 50 or more bytes would take over 10 s.
TEST(LLMClient, ModelThatDripsFailsAtTheDeadlineLikeATimeout) {
  // One byte per 200 ms never trips the 5 s time-out, but the answer would take over 10 s.
  const std::string answer = sg::json::dump_compact(Json{{"choices", {{{"message", {{"content", "slow words, one at a time"}}}}}}});
  ASSERT_GE(answer.size(), 50u);
  // Both paths are checked; run_chat is wrapped in a non-capturing lambda because its extra
  // default arguments do not fit the pointer type, while run_async_chat fits as is.
  const std::vector<std::pair<const char*, Outcome (*)(const sg::LLMClient&)>> paths = {
      {"blocking", [](const sg::LLMClient& c) { return run_chat(c); }}, {"awaitable", run_async_chat}};
  for (const auto& [name, run] : paths) {
    ModelEndpoint endpoint({{"/v1/chat/completions", Reply::drip(answer, 200ms)},
                            {"/v1/completions", text_reply("must not be asked")}});
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcome = run(endpoint.client(kKey, "/v1", 5.0, 1.0));
    const double took = seconds_since(t0);

    EXPECT_EQ(outcome.text, std::nullopt) << name;
    // took between 0.9 s and 8 s shows the 1 s deadline ended the call, not the full drip.
    EXPECT_GE(took, 0.9) << name;
    EXPECT_LT(took, 8.0) << name;
    ASSERT_EQ(outcome.lines.size(), 1u) << name;
    EXPECT_TRUE(matches(outcome.lines[0], kDeadlineLine)) << name << ": " << outcome.lines[0];
    EXPECT_EQ(endpoint.requests().size(), 1u) << name;
  }
}

// The chat reply comes as one piece after 1.5 s with an empty choices array, which starts the
// fallback; the completion endpoint never answers.
TEST(LLMClient, DeadlineCoversTheFallbackRequestToo) {
  // The chat request uses 1.5 s of the 2 s; the completion request gets only what is left.
  ModelEndpoint endpoint(
      {{"/v1/chat/completions",
        Reply{{{1500ms, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{\"choices\":[]}"}}}},
       {"/v1/completions", Reply::never()}});
  const auto t0 = std::chrono::steady_clock::now();
  // A 30 s timeout and a 2 s deadline, so only the shared deadline can end the call before 3 s.
  const auto run = run_chat(endpoint.client(kKey, "/v1", 30.0, 2.0));
  const double took = seconds_since(t0);

  EXPECT_EQ(run.text, std::nullopt);
  // A fresh deadline per request would end at 3.5 s, none at all at the 31.5 s time-out.
  EXPECT_LT(took, 3.0);
  // The chat-empty warning comes first, then the deadline error naming the completion path.
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(matches(run.lines[1],
                      R"(\[LLM\]\[ERR\] DeadlineTimeout: .* deadline of 2\.0s \(at /completions\))"))
      << run.lines[1];
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

// `huge` content alone equals the cap, so with its JSON wrapper the body is over it; `big` leaves
// 1024 bytes for the wrapper and stays under. The error text expects 1048576 bytes as the limit.
TEST(LLMClient, AnswerOverTheSizeLimitFailsTheCall) {
  const std::string huge(sg::kMaxModelAnswerBytes, 'w');  // with its JSON around it, over the limit
  const std::string big(sg::kMaxModelAnswerBytes - 1024, 'w');
  const std::string huge_body = sg::json::dump_compact(Json{{"choices", {{{"message", {{"content", huge}}}}}}});
  struct Case {
    const char* name;
    Reply chat;
    bool answers;  // with `big`
    std::string line_pattern;
  };
  const std::vector<Case> cases = {
      {"under the limit", chat_reply(big), true, R"(\[LLM\] ok\(chat\) model=m1 .*)"},
      {"declared length over", chat_reply(huge), false,
       R"(\[LLM\]\[ERR\] ReceiveError: response from .* is larger than 1048576 bytes)"},
      {"until close, over", Reply::raw("HTTP/1.1 200 OK\r\n\r\n" + huge_body), false,
       R"(\[LLM\]\[ERR\] ReceiveError: response from .* is larger than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    ModelEndpoint endpoint({{"/v1/chat/completions", c.chat}, {"/v1/completions", text_reply("must not be asked")}});
    const auto run = run_chat(endpoint.client());
    EXPECT_EQ(run.text.has_value(), c.answers) << c.name;
    if (c.answers) {
      // EXPECT_TRUE with == rather than EXPECT_EQ keeps a failure from printing two strings of
      // nearly a megabyte; the line below prints only the first 200 characters for the same
      // reason.
      EXPECT_TRUE(run.text == big) << c.name;
    }
    ASSERT_EQ(run.lines.size(), 1u) << c.name;
    EXPECT_TRUE(matches(run.lines[0], c.line_pattern)) << c.name << ": " << run.lines[0].substr(0, 200);
    EXPECT_EQ(endpoint.requests().size(), 1u) << c.name;
  }
}

// The inner server is destroyed at the end of its block, so its port has no listener and the
// connection is refused.
TEST(LLMClient, UnreachableEndpointAndUnsendableKeyAreLoggedFailures) {
  int port;
  {
    FakeHttpServer gone([](const Captured&) { return Reply::never(); });
    port = gone.port();
  }
  sg::LLMSettings s;
  s.base = "http://127.0.0.1:" + std::to_string(port);
  s.model = "m1";
  s.key = kKey;
  auto run = run_chat(sg::LLMClient(s));
  EXPECT_EQ(run.text, std::nullopt);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(matches(run.lines[0], R"(\[LLM\]\[ERR\] ConnectError: .*)")) << run.lines[0];

  // A key with a line break would smuggle headers in; it is refused without being echoed.
  ModelEndpoint endpoint({{"/v1/chat/completions", chat_reply("x")}});
  // The key carries CRLF and a header after it; the call must fail before any request reaches the
  // server, and the key must not appear in the output.
  run = run_chat(endpoint.client(std::string(kKey) + "\r\nX-Evil: 1"));
  EXPECT_EQ(run.text, std::nullopt);
  EXPECT_EQ(endpoint.requests().size(), 0u);
  EXPECT_EQ(run.output.find(kKey), std::string::npos) << run.output;
}

// All trailing slashes of the base are removed, so "/v1///" becomes "/v1" and the target has no
// doubled slash.
TEST(LLMClient, TrailingSlashesOfTheBaseAreRemoved) {
  ModelEndpoint endpoint({{"/v1/chat/completions", chat_reply("ok")}});
  const auto client = endpoint.client(kKey, "/v1///");
  EXPECT_EQ(client.base(), endpoint.server.url() + "/v1");
  EXPECT_EQ(run_chat(client).text, "ok");
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].target, "/v1/chat/completions");
}

// An empty key means no authorization header on either the chat or the completion request.
TEST(LLMClient, EmptyKeySendsNoAuthorizationHeader) {
  ModelEndpoint endpoint({{"/v1/chat/completions", Reply::json(R"({"choices":[]})")},
                          {"/v1/completions", text_reply("t")}});
  EXPECT_EQ(run_chat(endpoint.client("")).text, "t");
  const auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& c : seen) EXPECT_EQ(c.header("authorization"), std::nullopt) << c.target;
}

// Only the exact lowercase "system" and "assistant" keep their tags; "tool", a missing role and
// "SYSTEM" all fall under <|user|>, and a message without content gives an empty line.
TEST(LLMClient, FlattensEveryOtherRoleUnderTheUserTag) {
  const Json messages = Json::array({
      {{"role", "system"}, {"content", "S"}},
      {{"role", "tool"}, {"content", "T"}},
      {{"content", "no role"}},
      {{"role", "assistant"}},
      {{"role", "SYSTEM"}, {"content", "upper"}},
      {{"role", "user"}, {"content", "Q"}},
  });
  ModelEndpoint endpoint({{"/v1/chat/completions", Reply::json(R"({"choices":[]})")},
                          {"/v1/completions", text_reply("t")}});
  run_chat(endpoint.client(), messages);
  const auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The chat request passes the messages on unchanged; only the completion prompt is flattened.
  EXPECT_EQ(body_of(seen[0])["messages"], messages);
  EXPECT_EQ(body_of(seen[1])["prompt"],
            "<|system|>\nS\n<|user|>\nT\n<|user|>\nno role\n<|assistant|>\n\n<|user|>\nupper\n"
            "<|user|>\nQ\n<|assistant|>\n");
}

// An option named "model" replaces the client's model but keeps its first place in the body; the
// other options follow in the caller's order, and temperature stays the integer 0.
TEST(LLMClient, OptionsFollowInTheCallersOrderAndReplaceKeysOfTheSameName) {
  const Json options = {{"top_p", 0.9}, {"model", "override"}, {"stop", {"\n\n"}}, {"temperature", 0}};
  ModelEndpoint endpoint({{"/v1/chat/completions", Reply::json(R"({"choices":[]})")},
                          {"/v1/completions", text_reply("t")}});
  run_chat(endpoint.client(), kMessages, options);
  const auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(keys_of(seen[0].body),
            (std::vector<std::string>{"model", "messages", "top_p", "stop", "temperature"}));
  EXPECT_EQ(keys_of(seen[1].body),
            (std::vector<std::string>{"model", "prompt", "top_p", "stop", "temperature"}));
  for (const auto& c : seen) {
    const Json body = body_of(c);
    EXPECT_EQ(body["model"], "override");
    EXPECT_EQ(body["stop"], Json::array({"\n\n"}));
    EXPECT_EQ(body["temperature"], 0);
  }
}

// chat_extraction reads only the first choice's message content when it is a string, trimmed;
// text_extraction reads only the first choice's text. Null, non-string content, a non-array
// choices value, a top-level array or a bare string all give no text.
TEST(LLMClient, ExtractionRulesTolerateEveryShape) {
  struct Case {
    const char* body;
    std::optional<std::string> chat;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":" a "},"text":"b"}]})", "a", "b"},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first", std::nullopt},
      {R"({"choices":[{"message":{"content":null},"text":null}]})", std::nullopt, std::nullopt},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", std::nullopt, std::nullopt},
      {R"({"choices":[{"message":"flat","text":7}]})", std::nullopt, std::nullopt},
      {R"({"choices":["x"]})", std::nullopt, std::nullopt},
      {R"({"choices":{"0":{"text":"x"}}})", std::nullopt, std::nullopt},
      {R"({"choices":null})", std::nullopt, std::nullopt},
      {R"([{"text":"x"}])", std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json body = sg::json::parse(c.body).value();
    EXPECT_EQ(sg::chat_extraction(body), c.chat) << c.body;
    EXPECT_EQ(sg::text_extraction(body), c.text) << c.body;
  }
}

// ---- settings -----------------------------------------------------------------------------

using sgtest::EnvVar;

// ---- streaming ---------------------------------------------------------------------------

// An event stream of `pieces` (chat deltas, or completion texts), one event per `gap`, closed
// by [DONE]; `cut_after` pieces, the connection drops instead.
Reply event_stream(const std::vector<std::string>& pieces, bool chat = true,
                   std::chrono::milliseconds gap = 10ms, size_t cut_after = SIZE_MAX) {
  // The head sends ": hello", a comment line with no data, before any event. Events end with CRLF
  // CRLF while [DONE] ends with two plain newlines, so both separators are exercised.
  Reply r = Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n: hello\n\n");
  // With `cut_after` set, the loop stops early and no [DONE] is appended; Connection: close then
  // ends the stream when the server closes it.
  for (size_t i = 0; i < pieces.size() && i < cut_after; ++i) {
    Json choice = chat ? Json{{"delta", {{"content", pieces[i]}}}} : Json{{"text", pieces[i]}};
    // Each piece is sent `gap` after the one before it.
    r.pieces.emplace_back(gap, "data: " + sg::json::dump_compact(Json{{"choices", {choice}}}) + "\r\n\r\n");
  }
  if (cut_after == SIZE_MAX) r.pieces.emplace_back(gap, "data: [DONE]\n\n");
  return r;
}

struct StreamRun {
  Outcome outcome;
  std::vector<std::string> pieces;
};

// `on_piece` records each piece as it arrives and cancels the stream after the `cancel_after`-th
// one, so a cancel test sees exactly that many pieces.
StreamRun run_stream(const sg::LLMClient& client, size_t cancel_after = SIZE_MAX) {
  StreamRun out;
  sg::ChatStream stream;
  // The piece is copied into a string because the view may not outlive the callback.
  stream.on_piece = [&](std::string_view p) {
    out.pieces.emplace_back(p);
    if (out.pieces.size() == cancel_after) stream.cancel->cancel();
  };
  out.outcome = capture([&] {
    boost::asio::io_context loop(1);
    std::optional<std::string> text;
    boost::asio::co_spawn(loop, client.async_chat_stream(kMessages, kOptions, stream),
                          [&text](std::exception_ptr, std::optional<std::string> t) { text = std::move(t); });
    loop.run();
    return text;
  });
  return out;
}

// The endpoint answers by path and by whether the body asks for a stream.
struct StreamEndpoint {
  using Script = std::function<Reply(const std::string& path, bool streamed)>;
  explicit StreamEndpoint(Script script)
      : server([script = std::move(script)](const Captured& c) {
          // The script learns whether the request asked for a stream from the body's "stream"
          // field, false when absent.
          return script(c.target, body_of(c).value("stream", false));
        }) {}
  sg::LLMClient client() const {
    sg::LLMSettings s;
    s.base = server.url() + "/v1";
    s.key = kKey;
    s.model = "m1";
    s.timeout = 5.0;
    return sg::LLMClient(s);
  }
  FakeHttpServer server;
};

// Pieces are handed on untrimmed as they arrive; only the final text is the trimmed whole, 29
// characters as in the blocking test.
TEST(LLMClientStream, PiecesArriveInOrderAndTheTextIsTheirTrimmedWhole) {
  StreamEndpoint endpoint([](const std::string&, bool) { return event_stream({" Traveler,", " the glass", " is still. "}); });
  const auto run = run_stream(endpoint.client());
  EXPECT_EQ(run.pieces, (std::vector<std::string>{" Traveler,", " the glass", " is still. "}));
  EXPECT_EQ(run.outcome.text, "Traveler, the glass is still.");
  ASSERT_EQ(run.outcome.lines.size(), 1u);
  EXPECT_TRUE(matches(run.outcome.lines[0], R"(\[LLM\] ok\(chat\) model=m1 dt=\d+\.\d\ds len=29)")) << run.outcome.lines[0];
  const auto seen = endpoint.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The streamed request sets "stream" to true, keeps the caller's options and asks for an event
  // stream in its Accept header.
  EXPECT_EQ(body_of(seen[0])["stream"], true);
  EXPECT_EQ(body_of(seen[0])["max_tokens"], 900);
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
}

// Each way a stream can go: the requests the endpoint saw, the pieces handed on, the text.
TEST(LLMClientStream, FallbacksAndFailures) {
  struct Case {
    const char* name;
    StreamEndpoint::Script script;
    std::vector<std::string> asked;  // path + (" stream" when streamed)
    std::vector<std::string> pieces;
    std::optional<std::string> text;
    size_t cancel_after = SIZE_MAX;
  };
  // A whole JSON answer to a stream request is accepted and handed on as one trimmed piece; a
  // failed stream is asked again without streaming; a chat stream with no text moves to the
  // completion stream.
  const std::vector<Case> cases = {
      {"an endpoint that answers whole",
       [](const std::string&, bool) { return chat_reply(" all at once "); },
       {"/v1/chat/completions stream"}, {"all at once"}, "all at once"},
      {"a failed stream asks again without streaming",
       [](const std::string&, bool streamed) { return streamed ? Reply::status(400, "{}") : chat_reply("plain"); },
       {"/v1/chat/completions stream", "/v1/chat/completions"}, {"plain"}, "plain"},
      {"a chat stream without text goes on to the completion stream",
       [](const std::string& path, bool) {
         return path == "/v1/chat/completions" ? event_stream({}) : event_stream({"from ", "completion"}, false);
       },
       {"/v1/chat/completions stream", "/v1/completions stream"}, {"from ", "completion"}, "from completion"},
      {"a stream that breaks after a piece ends without text",
       [](const std::string&, bool) {
         // The head piece gets "Content-Length: 9999" inserted before "Connection", so the close
         // comes far short of the declared length and the stream is cut; the next case closes
         // without that header and without [DONE], and both end with no text.
         Reply r = event_stream({"half", "never"}, true, 10ms, 1);
         r.pieces.front().second.replace(r.pieces.front().second.find("Connection"), 0, "Content-Length: 9999\r\n");
         return r;
       },
       {"/v1/chat/completions stream"}, {"half"}, std::nullopt},
      {"a stream closed cleanly before it finished ends without text",
       [](const std::string&, bool) { return event_stream({"half", "never"}, true, 10ms, 1); },
       {"/v1/chat/completions stream"}, {"half"}, std::nullopt},
      {"a cancel ends the call without asking again",
       [](const std::string&, bool) { return event_stream({"one", "two", "three"}, true, 100ms); },
       {"/v1/chat/completions stream"}, {"one"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    StreamEndpoint endpoint(c.script);
    const auto run = run_stream(endpoint.client(), c.cancel_after);
    std::vector<std::string> asked;
    for (const auto& r : endpoint.server.requests())
      asked.push_back(r.target + (body_of(r).value("stream", false) ? " stream" : ""));
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(run.pieces, c.pieces) << c.name;
    EXPECT_EQ(run.outcome.text, c.text) << c.name << "\n" << run.outcome.output;
  }
}

// A long answer streams as thousands of events whose framing is many times its text: the cap
// bounds the text (and the raw events only by a multiple of it), so the answer goes through
// whole; a text over the cap fails the call without handing on more than the cap.
TEST(LLMClientStream, TheSizeCapBoundsTheTextNotTheFraming) {
  // About what an OpenAI-compatible endpoint sends per token.
  auto framed = [](const std::string& piece) {
    // Mimics the per-token framing of a typical chat endpoint: a few hundred bytes of fields
    // around a five-byte piece.
    return "data: " +
           sg::json::dump_compact(Json{{"id", "chatcmpl-" + std::string(24, 'a')},
                                       {"object", "chat.completion.chunk"},
                                       {"created", 1718000000},
                                       {"model", "m1-2024-07-18"},
                                       {"system_fingerprint", "fp_0123456789"},
                                       {"choices", {{{"index", 0},
                                                     {"delta", {{"content", piece}}},
                                                     {"logprobs", nullptr},
                                                     {"finish_reason", nullptr}}}}}) +
           "\n\n";
  };
  auto stream_of = [&](size_t events, const std::string& piece) {
    std::string raw;
    for (size_t i = 0; i < events; ++i) raw += framed(piece);
    return raw + "data: [DONE]\n\n";
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  constexpr size_t kTokens = 5000;
  // 5000 pieces of " lore" give 25000 bytes of text; trimming the leading space leaves 24999,
  // which is the text_bytes - 1 checked below.
  const std::string long_answer = stream_of(kTokens, " lore");
  ASSERT_GT(long_answer.size(), sg::kMaxModelAnswerBytes);  // the framing alone passes the cap
  const std::string big_piece(64 * 1024, 'w');
  // With the cap at 1048576 and 65536-byte pieces, 1048576 / 65536 + 1 = 17 pieces, 1114112 bytes
  // of text, just over the cap.
  const size_t over_cap = sg::kMaxModelAnswerBytes / big_piece.size() + 1;

  struct Case {
    const char* name;
    std::string raw;
    size_t text_bytes;  // of the answer, when it goes through
    std::string error_pattern;  // else
  };
  const std::vector<Case> cases = {
      {"5,000 tokens", head + long_answer, kTokens * 5, ""},
      {"text over the cap", head + stream_of(over_cap, big_piece), 0,
       R"(\[LLM\]\[ERR\] ReceiveError: the streamed answer from /chat/completions holds more than 1048576 bytes of text)"},
      {"a whole answer over the cap", Reply::json(sg::json::dump_compact(Json{{"choices", {{{"message", {{"content", std::string(sg::kMaxModelAnswerBytes, 'w')}}}}}}})).pieces[0].second, 0,
       R"(\[LLM\]\[ERR\] ReceiveError: response from .* is larger than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    StreamEndpoint endpoint([&](const std::string&, bool) { return Reply::raw(c.raw); });
    const auto run = run_stream(endpoint.client());
    size_t shown = 0;
    for (const auto& p : run.pieces) shown += p.size();
    // Whichever way the case ends, the pieces handed on must total no more than the cap.
    EXPECT_LE(shown, sg::kMaxModelAnswerBytes) << c.name;
    if (c.error_pattern.empty()) {
      ASSERT_TRUE(run.outcome.text) << c.name << "\n" << run.outcome.output.substr(0, 500);
      EXPECT_EQ(run.outcome.text->size(), c.text_bytes - 1) << c.name;  // trimmed
      EXPECT_EQ(run.pieces.size(), kTokens) << c.name;
      continue;
    }
    EXPECT_EQ(run.outcome.text, std::nullopt) << c.name;
    ASSERT_FALSE(run.outcome.lines.empty()) << c.name;
    EXPECT_TRUE(matches(run.outcome.lines.back(), c.error_pattern)) << c.name << ": " << run.outcome.lines.back();
  }
}

// ---- outcomes ----------------------------------------------------------------------------

double calls_counted(const std::string& outcome) {
  // The counter is global to the process, so the tests compare its values before and after each
  // call instead of absolute counts.
  return sg::metrics::llm_calls_total().labels({outcome}).value();
}

// Every call ends in one outcome, counted by kind and kept as the model's last; a call that
// gave up because of an error logs llm.fail with the kind, and a cancelled one counts nothing.
TEST(LLMClientOutcome, EachCallIsCountedAndFailuresAreEvents) {
  int refused_port;
  {
    FakeHttpServer gone([](const Captured&) { return Reply::never(); });
    refused_port = gone.port();
  }
  struct Case {
    const char* name;
    std::function<Reply(const std::string& path)> script;  // null: a refused connection
    bool streamed;
    std::string outcome;  // empty: none
    std::string fail_kind;  // empty: no llm.fail
  };
  const std::vector<Case> cases = {
      {"ok", [](const std::string&) { return chat_reply("the glass is still"); }, false, "ok", ""},
      {"ok streamed", [](const std::string&) { return event_stream({"the glass"}); }, true, "ok", ""},
      {"empty", [](const std::string&) { return chat_reply(" "); }, false, "empty", "EmptyAnswer"},
      {"refused connection", nullptr, false, "error", "ConnectError"},
      {"status 500", [](const std::string&) { return Reply::status(500, "{}"); }, false, "error", "HTTPStatusError"},
      {"time-out", [](const std::string&) { return Reply::never(); }, false, "timeout", "ReadTimeout"},
      {"stream broken after a piece", [](const std::string&) { return event_stream({"half", "never"}, true, 10ms, 1); },
       true, "error", "Truncated"},
      {"cancelled", [](const std::string&) { return event_stream({"one", "two"}, true, 100ms); }, true, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<FakeHttpServer> server;
    sg::LLMSettings settings;
    settings.model = "m1";
    // A 0.5 s timeout keeps the "never answers" case short.
    settings.timeout = 0.5;
    if (c.script) {
      // The server lives in an optional declared inside the loop, so each case gets a new one,
      // destroyed at the end of its iteration.
      server.emplace([&](const Captured& got) { return c.script(got.target); });
      settings.base = server->url() + "/v1";
    } else {
      settings.base = "http://127.0.0.1:" + std::to_string(refused_port) + "/v1";
    }
    const sg::LLMClient client(settings);
    std::map<std::string, double> before;
    for (const char* o : {"ok", "empty", "error", "timeout"}) before[o] = calls_counted(o);
    // The status before the call shows what a cancelled call or a failure must leave untouched.
    const auto previous = sg::llm::model_status();
    const Outcome run =
        c.streamed ? run_stream(client, std::string(c.name) == "cancelled" ? 1 : SIZE_MAX).outcome : run_chat(client);
    for (const char* o : {"ok", "empty", "error", "timeout"})
      EXPECT_EQ(calls_counted(o) - before[o], o == c.outcome ? 1.0 : 0.0) << c.name << ": " << o;
    const auto status = sg::llm::model_status();
    EXPECT_EQ(status.last_outcome, c.outcome.empty() ? previous.last_outcome : c.outcome) << c.name;
    if (c.outcome == "ok") {
      ASSERT_TRUE(status.last_ok_at) << c.name;
      // On success the last success time is the time of the last call.
      EXPECT_EQ(status.last_ok_at, status.last_at) << c.name;
    } else {
      EXPECT_EQ(status.last_ok_at, previous.last_ok_at) << c.name;
    }
    if (c.fail_kind.empty()) {
      EXPECT_TRUE(run.events.empty()) << c.name << ": " << run.output;
    } else {
      ASSERT_EQ(run.events.size(), 1u) << c.name << ": " << run.output;
      // The event holds exactly two keys, the event name and the error kind, nothing more.
      EXPECT_EQ(sg::json::parse(run.events[0]).value(), (Json{{"evt", "llm.fail"}, {"error", c.fail_kind}})) << c.name;
    }
  }
}

// A call beyond the client's limit waits its turn without reaching the endpoint, and its
// caller's cancel ends the wait at once; cancelled calls count no outcome.
TEST(LLMClientOutcome, ACallBeyondTheLimitWaitsItsTurnAndHonoursItsCancel) {
  // A 60 s timeout and a server that never answers keep the first call in flight until it is
  // cancelled; the limit of one makes the second wait.
  ModelEndpoint endpoint({{"/v1/chat/completions", Reply::never()}});
  sg::LLMSettings s;
  s.base = endpoint.server.url() + "/v1";
  s.model = "m1";
  s.timeout = 60.0;
  s.max_concurrent = 1;
  const sg::LLMClient client(s);
  EXPECT_EQ(client.max_concurrent(), 1u);
  std::map<std::string, double> before;
  for (const char* o : {"ok", "empty", "error", "timeout"}) before[o] = calls_counted(o);
  auto run = capture([&] {
    boost::asio::io_context loop(1);
    std::vector<std::shared_ptr<sg::net::Cancel>> cancels = {std::make_shared<sg::net::Cancel>(),
                                                             std::make_shared<sg::net::Cancel>()};
    // The outer optional is set once the completion handler has run; the inner one is empty when
    // the call gave no text.
    std::vector<std::optional<std::optional<std::string>>> texts(2);
    for (size_t i = 0; i < 2; ++i)
      boost::asio::co_spawn(loop, client.async_chat(kMessages, kOptions, cancels[i]),
                            [&texts, i](std::exception_ptr, std::optional<std::string> t) { texts[i] = std::move(t); });
    while (endpoint.requests().empty()) loop.run_for(10ms);  // the first call has the turn
    // The cancel is posted so it runs on the loop's own thread.
    boost::asio::post(loop, [&] { cancels[1]->cancel(); });
    while (!texts[1]) loop.run_for(10ms);
    EXPECT_EQ(*texts[1], std::nullopt);
    EXPECT_FALSE(texts[0]);  // still in flight
    // The waiting call never reached the endpoint.
    EXPECT_EQ(endpoint.requests().size(), 1u);
    boost::asio::post(loop, [&] { cancels[0]->cancel(); });
    // run() returns once both coroutines have finished.
    loop.run();
    EXPECT_TRUE(texts[0] && *texts[0] == std::nullopt);
    return std::optional<std::string>();
  });
  for (const char* o : {"ok", "empty", "error", "timeout"}) EXPECT_EQ(calls_counted(o), before[o]) << o;
  EXPECT_TRUE(run.events.empty()) << run.output;
  // One line for the cancel while waiting for a turn, one for the cancel of the request in flight;
  // neither raises a counter or emits an event.
  ASSERT_EQ(run.lines.size(), 2u) << run.output;
  EXPECT_EQ(run.lines[0], "[LLM][ERR] Cancelled: the model call was cancelled while it waited for a turn");
  EXPECT_TRUE(matches(run.lines[1], R"(\[LLM\]\[ERR\] Cancelled: request to .* cancelled)")) << run.lines[1];
}

// LLM_MAX_CONCURRENT must be a positive whole number; zero, negatives, words, fractions, empty or
// unset give 64.
TEST(LLMClientSettings, MaxConcurrentIsAPositiveWholeNumberOrElseTheDefault) {
  const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
      {std::nullopt, 64}, {"8", 8}, {"1", 1}, {"0", 64}, {"-3", 64}, {"abc", 64}, {"2.5", 64}, {"", 64}};
  for (const auto& [value, expected] : cases) {
    const EnvVar limit("LLM_MAX_CONCURRENT", value);
    EXPECT_EQ(sg::LLMClient().max_concurrent(), expected) << value.value_or("<unset>");
  }
}

// Only "0", "false" and "False" turn the client off; "FALSE", "no", "off", an empty value and " 0"
// leave it on.
TEST(LLMClientSettings, OnlyExactOffWordsDisableTheSwitch) {
  const EnvVar base("LLM_BASE_URL", "http://127.0.0.1:9/v1/");
  const EnvVar model("LLM_MODEL", "m1");
  const EnvVar timeout("LLM_TIMEOUT_SECS", std::nullopt);
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true},      {"0", false},  {"false", false},
      {"False", false},     {"FALSE", true},  {"no", true},  {"off", true},
      {"", true},           {" 0", true},
  };
  for (const auto& [value, enabled] : cases) {
    const EnvVar flag("STILLGLASS_LLM_ENABLED", value);
    const sg::LLMClient client;
    EXPECT_EQ(client.enabled(), enabled) << value.value_or("<unset>");
    EXPECT_EQ(client.base(), "http://127.0.0.1:9/v1");
    // With LLM_TIMEOUT_SECS unset the timeout is 45 s.
    EXPECT_EQ(client.timeout(), 45.0);
  }
}

TEST(LLMClientSettings, EmptyBaseOrModelDisablesTheClientAndNothingIsSent) {
  ModelEndpoint endpoint({{"/v1/chat/completions", chat_reply("x")}});
  const EnvVar flag("STILLGLASS_LLM_ENABLED", "1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {endpoint.server.url() + "/v1", ""}, {"", "m1"}, {"///", "m1"}};
  for (const auto& [base_url, model_name] : cases) {
    const EnvVar base("LLM_BASE_URL", base_url);
    const EnvVar model("LLM_MODEL", model_name);
    const sg::LLMClient client;
    EXPECT_FALSE(client.enabled()) << base_url << " / " << model_name;
    const auto run = run_chat(client);
    EXPECT_EQ(run.text, std::nullopt);
    // A disabled client prints nothing and sends nothing.
    EXPECT_EQ(run.output, "");
  }
  EXPECT_EQ(endpoint.requests().size(), 0u);
}

// LLM_DEADLINE_SECS must parse as a positive finite number, with surrounding spaces allowed; zero,
// negatives, words, empty, nan, inf or a unit suffix give 120 s.
TEST(LLMClientSettings, DeadlineIsAPositiveNumberOrElseTheDefault) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 120.0}, {"30", 30.0},   {" 2.5 ", 2.5},  {"0", 120.0},   {"-5", 120.0},
      {"abc", 120.0},        {"", 120.0},    {"nan", 120.0},  {"inf", 120.0}, {"90s", 120.0}};
  for (const auto& [value, expected] : cases) {
    const EnvVar deadline("LLM_DEADLINE_SECS", value);
    EXPECT_EQ(sg::LLMClient().deadline(), expected) << value.value_or("<unset>");
  }
}

// Unlike the deadline, a timeout that does not parse has no default: constructing the client
// throws StartError; spaces and exponent notation are accepted.
TEST(LLMClientSettings, TimeoutIsADecimalNumberOrTheStartFails) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2.5", 2.5}, {" 10 ", 10.0}, {"1e1", 10.0}, {"abc", std::nullopt}, {"", std::nullopt},
      {"45s", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    const EnvVar timeout("LLM_TIMEOUT_SECS", value);
    if (expected) {
      EXPECT_EQ(sg::LLMClient().timeout(), *expected) << value;
    } else {
      EXPECT_THROW(sg::LLMClient(), sg::StartError) << value;
    }
  }
}

}  // namespace
