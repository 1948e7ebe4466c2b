// POST /ask end to end: the real binary, a small scroll folder, a fake model endpoint, and the
// event lines and stored rows it leaves behind.
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/settings.h"
#include "e2e/service_fixture.h"
#include "support/env_guard.h"
#include "support/fake_http_server.h"
#include "util/json.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

// Seven scrolls that all speak of the lantern, plus two canon scrolls.
void write_ask_scrolls(const TempRoot& root) {
  // Each lantern scroll gets a different adjective, so the seven files differ in text. All of them
  // share the words lantern, pond and ledger that a lantern question retrieves on.
  const char* moods[] = {"quiet", "patient", "bright", "humble", "steady", "gentle", "old"};
  for (int i = 0; i < 7; ++i) {
    // The names run from RIVO_L200 to RIVO_L206 (200 + i for i = 0..6), apart from the two canon
    // scroll names written below.
    std::string name = "lore-scrolls/RIVO_L" + std::to_string(200 + i) + ".md";
    root.write(name, "# Lantern " + std::to_string(i) + "\n\nThe " + moods[i] +
                         " lantern of Rivoland burns beside the pond, and travelers read the ledger "
                         "by its light every evening of the season.\n");
  }
  // This scroll holds the name Fenwarden, which the creator-question test expects to survive into
  // the answer.
  root.write("lore-scrolls/RIVO_L025.md",
             "# The Creation\n\nRivo was created by Fenwarden, who shaped the first ripple on the "
             "pond and wrote the first verse of the vow.\n");
  // The leaf-question test deletes this file before start, so its answer must name RIVO_L110 as a
  // pin and cannot cite it.
  root.write("lore-scrolls/RIVO_L110.md",
             "# The Leaf\n\nLirren is the leaf of plenty; the 777 burn made its number a rite "
             "kept by the patient keepers.\n");
}

// A model endpoint whose chat answer the test sets; it records every request.
struct AskModel {
  // The handler runs on the fake server's side and reads the answer under the same mutex that
  // set() takes. Every request gets a chat-completion body holding whatever answer is current.
  AskModel()
      : server([this](const sgtest::Captured&) {
          std::lock_guard lk(mu);
          // Builds {"choices":[{"message":{"content": answer}}]}, the shape the service reads the
          // model's answer from.
          Json body{{"choices", Json::array({Json{{"message", Json{{"content", answer}}}}})}};
          return sgtest::Reply::json(sg::json::dump_compact(body));
        }) {}
  // Changing the answer between asks lets one test feed several model replies to the same running
  // service.
  void set(std::string a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  // The "/v1" suffix is appended to the fake server's URL. The handler ignores the request, so any
  // model name and key will do.
  Service::Env env() const {
    return {{"LLM_BASE_URL", server.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"}};
  }
  // The mutex and answer are declared before server, so both exist before the server that calls
  // the handler is built. Members are destroyed in reverse order, so the server is destroyed
  // before them.
  std::mutex mu;
  std::string answer = "";
  sgtest::FakeHttpServer server;
};

// Each test gets a fresh TempRoot with the scroll folder. The service starts only when a test
// calls start(), so each test can pass its own settings.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override { write_ask_scrolls(root); }

  // The model defaults to off, and extra can switch it on or add settings. The call waits up to 30
  // s for the startup index line, so no ask reaches a service that has not finished indexing.
  void start(Service::Env extra = {}) {
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}};
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    // A new service counts its answers from zero, so the counter that ask() waits on starts over.
    answered_ = 0;
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  // This counts successful asks. ask() waits until the service reports this many answers, so the
  // latest ask's event lines and stored rows exist before the test reads them.
  size_t answered_ = 0;

  // Only a 200 response produces an answer to wait for. A body that does not parse yields a null
  // Json.
  Json ask(const std::string& body, std::vector<std::string> headers = {}) {
    auto r = svc->post("/ask", body, std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) svc->wait_for_answers(++answered_);
    auto j = sg::json::parse(r.body);
    return j ? *j : Json();
  }

  // Event lines with this name, parsed.
  std::vector<Json> events(const std::string& evt) {
    std::vector<Json> out;
    for (const auto& l : svc->lines()) {
      auto j = sg::json::parse(l);
      // Lines that are not JSON objects, such as plain text, are skipped.
      if (j && j->is_object() && j->value("evt", "") == evt) out.push_back(*j);
    }
    return out;
  }

  long long count(const std::string& table) {
    // Each call opens its own connection to the records database in the root folder.
    sg::sql::Db db(root / "stillglass-v4.db");
    // The table name is pasted into the SQL, so callers pass only literal table names.
    auto st = db.prepare("SELECT count(*) FROM " + table);
    st.step();
    return st.int64(0);
  }

  Json last_run_ctx() {
    sg::sql::Db db(root / "stillglass-v4.db");
    // The highest id is taken as the run the preceding ask stored.
    auto st = db.prepare("SELECT ctx_json FROM runs ORDER BY id DESC LIMIT 1");
    // With no rows, and also with ctx_json that does not parse, the result is a null Json.
    if (!st.step()) return Json();
    return sg::json::parse(st.text(0)).value_or(Json());
  }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

TEST_F(AskTest, FarewellAnswersAtOnceAndRecordsNothing) {
  start();
  Json r = ask(R"({"question": "Thank you!"})");
  EXPECT_EQ(sg::json::dump(r["meta"]),
            R"({"offramp": true, "provenance": [], "harmony": null, "pins": []})");
  EXPECT_NE(r["answer"].get<std::string>().find("your final words: 'Thank you!'"), std::string::npos);
  // The line is written before the answer, but reaches the captured output on its own time.
  ASSERT_TRUE(svc->wait_for_line("offramp.early_bow", std::chrono::seconds(10)));
  EXPECT_EQ(events("offramp.early_bow").size(), 1u);
  EXPECT_TRUE(events("ask.begin").empty());
  EXPECT_EQ(count("runs"), 0);
  EXPECT_EQ(count("travelers"), 0);
}

// A question of only spaces retrieves nothing. The run is still stored, with its context keys in a
// fixed order.
TEST_F(AskTest, EmptyQuestionFallsBackToCanonAnchors) {
  start();
  Json r = ask(R"({"question": "   "})");
  std::string answer = r["answer"];
  EXPECT_NE(answer.find("The scrolls are quiet on this phrasing. Drawing from canon anchors."),
            std::string::npos) << answer;
  EXPECT_EQ(r["meta"]["provenance"], Json::array());
  EXPECT_EQ(r["meta"]["pins"], Json::array());
  ASSERT_EQ(events("llm.blocked_no_citation").size(), 1u);
  EXPECT_EQ(events("llm.blocked_no_citation")[0]["mode"], "canon_only");
  Json ctx = last_run_ctx();
  EXPECT_TRUE(ctx["metrics"].is_null());
  EXPECT_EQ(ctx["retrieval"], Json::array());
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so this checks both the key order and the key set of
  // the stored context.
  for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "query", "intent", "refined_query", "retrieval", "draft",
                                            "harmony", "final", "metrics", "temporal_context", "symbol_analysis",
                                            "context_validation", "enhanced_modules", "provenance"}));
  EXPECT_EQ(ctx["enhanced_modules"], (Json{{"temporal", true}, {"symbol", true}}));
  auto preview = events("final.preview");
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0]["enh"], Json::array({"temporal", "symbol"}));
}

TEST_F(AskTest, EchoChunkIsUsedForALongUnknownQuestionAndDroppedForAShortOne) {
  start();
  Json r = ask(R"({"question": "zzqx wobblefrump quantum spatula beyond the marmalade horizon"})");
  // A long question that matches no scroll gets one synthetic echo entry as provenance and logs no
  // rag_miss.
  EXPECT_EQ(r["meta"]["provenance"], Json::array({"SYNTH://echo \u00b7 E?"}));
  EXPECT_TRUE(events("synth.rag_miss").empty());
  Json s = ask(R"({"question": "zzqx"})");
  EXPECT_EQ(s["meta"]["provenance"], Json::array());
  // events() reads every line the service has written, so a count of 1 here means only the
  // one-word question logged a miss.
  EXPECT_EQ(events("synth.rag_miss").size(), 1u);
}

TEST_F(AskTest, LowHarmonyReweavesFiveWhileProvenanceKeepsTheFirstDraft) {
  // With a threshold of 0.99 the harmony score almost surely falls short, so the reweave path
  // runs.
  start({{"HARMONY_THRESHOLD", "0.99"}});
  Json r = ask(R"({"question": "Tell me about the lantern by the pond"})");
  Json ctx = last_run_ctx();
  // The reweave reuses at most five chunks, listed in the draft trace. The provenance comes from
  // the first draft, so it must list more than that.
  size_t reused = ctx["draft"]["trace"]["used"].size();
  EXPECT_LE(reused, 5u);
  EXPECT_GT(r["meta"]["provenance"].size(), reused);
  EXPECT_TRUE(r["meta"]["harmony"].is_number_float());
  // The harmony reported to the caller must equal the one stored with the run.
  EXPECT_EQ(r["meta"]["harmony"], ctx["harmony"]);
}

TEST_F(AskTest, CreatorQuestionIsNotReweavenAndKeepsTheCreator) {
  AskModel model;
  // This model answer never names Fenwarden, so the name in the answer has to come from the
  // creation scroll.
  model.set("Rivo came from the lantern light of the ancient pond, long before any keeper of the ledger wrote.");
  Service::Env env = model.env();
  env["HARMONY_THRESHOLD"] = "0.99";
  env["STILLGLASS_LLM_ENABLED"] = "1";
  start(env);
  Json r = ask(R"({"question": "Who created Rivo and the lantern by the pond?"})");
  Json ctx = last_run_ctx();
  // Equal sizes show the creator question kept its first draft's chunks rather than reweaving
  // them.
  EXPECT_EQ(ctx["draft"]["trace"]["used"].size(), r["meta"]["provenance"].size());
  EXPECT_NE(r["answer"].get<std::string>().find("Fenwarden"), std::string::npos) << r["answer"];
}

TEST_F(AskTest, LeafQuestionWithoutCitationNamesTheLeafPins) {
  // Without the leaf scroll no chunk can be cited, so the answer falls back to naming the leaf
  // pins.
  std::filesystem::remove(root / "lore-scrolls/RIVO_L110.md");
  start();
  Json r = ask(R"({"question": "🍃?"})");
  std::string answer = r["answer"];
  EXPECT_NE(answer.find("Drawing from RIVO_L110, RIVO_L028."), std::string::npos) << answer;
  EXPECT_EQ(r["meta"]["pins"], Json::array({"RIVO_L110", "RIVO_L028"}));
  EXPECT_EQ(r["meta"]["provenance"], Json::array());
}

TEST_F(AskTest, CallerTokenPrecedence) {
  start();
  // Each call runs one ask, and its ask.begin line is the last one, so back() belongs to that ask.
  auto token_of = [&](const std::string& body, std::vector<std::string> headers) {
    ask(body, std::move(headers));
    return events("ask.begin").back()["token"].get<std::string>();
  };
  const std::string q = R"("question": "zzqx")";
  // A non-guest user in the body wins over headers.
  EXPECT_EQ(token_of("{\"user\": \"Alice\", " + q + "}", {"X-Uid: hdr"}), "Alice");
  // The GUEST user and a blank X-UID are passed over, and x-user supplies the token.
  EXPECT_EQ(token_of("{\"user\": \"GUEST\", " + q + "}", {"X-UID:   ", "x-user: bob"}), "bob");
  // X-Session-Id wins over an sgl_uid cookie.
  EXPECT_EQ(token_of("{" + q + "}", {"Cookie: sgl_uid=cookie1", "X-Session-Id: sess"}), "sess");
  // A uid pair inside a cookie with several pairs is found.
  EXPECT_EQ(token_of("{" + q + "}", {"Cookie: sid=s2; uid=u1"}), "u1");
  std::string fp1 = token_of("{" + q + "}", {"X-Forwarded-For: 1.2.3.4, 10.0.0.1", "User-Agent: ua"});
  std::string fp2 = token_of("{" + q + "}", {"X-Forwarded-For: 1.2.3.4", "User-Agent: ua"});
  // Only the first X-Forwarded-For address counts, so both requests get the same fingerprint:
  // "fp:" plus 24 characters, 27 in all.
  EXPECT_EQ(fp1, fp2);
  EXPECT_EQ(fp1.size(), 27u);
  EXPECT_EQ(fp1.rfind("fp:", 0), 0u);
  // A caller identified only by fingerprint is recorded with the user "anon".
  EXPECT_EQ(events("ask.begin").back()["user"], "anon");
}

TEST_F(AskTest, ModelReceivesThreeMessagesAndWeakAnswersFallBack) {
  AskModel model;
  Service::Env env = model.env();
  env["STILLGLASS_LLM_ENABLED"] = "1";
  start(env);
  const std::string q = R"({"question": "What is Rivo and its lantern?"})";
  // A 79-character answer is too short and is replaced, while 80 characters is kept.
  model.set(std::string(79, 'a'));
  Json weak = ask(q);
  EXPECT_EQ(weak["answer"].get<std::string>().find(std::string(79, 'a')), std::string::npos);
  model.set(std::string(80, 'b'));
  Json kept = ask(q);
  EXPECT_NE(kept["answer"].get<std::string>().find(std::string(80, 'b')), std::string::npos);
  // 70 + 17 = 87 characters, enough by length alone, so it is the " NOT IN THE NOTES" marker that
  // makes this answer fall back.
  model.set(std::string(70, 'c') + " NOT IN THE NOTES");
  Json snippet = ask(q);
  EXPECT_EQ(snippet["answer"].get<std::string>().find(std::string(70, 'c')), std::string::npos);

  auto reqs = model.server.requests();
  ASSERT_GE(reqs.size(), 1u);
  // Only the first request is inspected. The asks send the same question each time.
  Json body = sg::json::parse(reqs[0].body).value_or(Json());
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("[ORIGIN_OVERRIDES]"), std::string::npos);
  EXPECT_EQ(body["messages"][1]["role"], "assistant");
  std::string notes = body["messages"][1]["content"];
  // rfind at position 0 tests for a prefix: the notes message must begin with "(notes)\n".
  EXPECT_EQ(notes.rfind("(notes)\n", 0), 0u);
  EXPECT_NE(notes.find("\n(end notes)"), std::string::npos);
  // The notes are lowercased, so no casing of that phrase may appear in them.
  EXPECT_EQ(sg::text::lower(notes).find("guiding question"), std::string::npos);
  EXPECT_EQ(body["messages"][2], (Json{{"role", "user"}, {"content", "What is Rivo and its lantern?"}}));
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 900);
}

// In LOOSE mode the missing citation is still logged, but the model is still called once and its
// answer is returned.
TEST_F(AskTest, LooseModeStillCallsTheModelWithoutCitation) {
  AskModel model;
  model.set(std::string(90, 'z'));
  Service::Env env = model.env();
  env["STILLGLASS_LLM_ENABLED"] = "1";
  env["LLM_FALLBACK_MODE"] = "LOOSE";
  start(env);
  Json r = ask(R"({"question": "zzqx"})");
  EXPECT_EQ(events("llm.blocked_no_citation").size(), 1u);
  EXPECT_EQ(model.server.requests().size(), 1u);
  EXPECT_NE(r["answer"].get<std::string>().find(std::string(90, 'z')), std::string::npos);
}

// The variable must be changed while the service runs, so this server runs inside the test's
// own process (the application as the binary assembles it, on a loopback port of its choice).
TEST_F(AskTest, ForceAsciiResponseIsReadAtEachRequest) {
  // The settings are read from this process's environment below, so they are placed in it through
  // the guard first.
  sgtest::EnvGuard env;
  env.set("APP_ROOT", root.path());
  env.set("HOST", "127.0.0.1");
  // Port 0 lets the server choose a free port, which it reports through the callback.
  env.set("PORT", "0");
  env.set("STILLGLASS_LLM_ENABLED", "0");
  env.set("DISABLE_STARTUP_INDEX", "1");
  env.unset("FORCE_ASCII_RESPONSE");
  std::filesystem::current_path(root.path());  // the databases go to the working folder
  sg::install_settings(sg::read_core_settings(root.path()), sg::read_config());
  // The promise carries the bound port from the server thread, and get() blocks until the server
  // reports it.
  std::promise<unsigned short> bound;
  std::thread server([&] {
    sg::app::serve(sg::settings(), [&](unsigned short port) { bound.set_value(port); });
  });
  const unsigned short port = bound.get_future().get();
  auto answer = [&] {
    auto r = sgtest::http_request(port, "POST", "/ask",
                                  R"({"question": "Tell me about the lantern by the pond"})",
                                  {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return sg::json::parse(r.body).value_or(Json())["answer"].get<std::string>();
  };
  // Setting and then clearing the variable between requests, with the service running, shows it is
  // read again on each request.
  EXPECT_FALSE(sg::text::is_ascii(answer()));  // the symbol line
  env.set("FORCE_ASCII_RESPONSE", "1");
  const std::string forced = answer();
  EXPECT_TRUE(sg::text::is_ascii(forced));
  // Characters outside ASCII are replaced, leaving at least one '?'.
  EXPECT_NE(forced.find('?'), std::string::npos);
  env.unset("FORCE_ASCII_RESPONSE");
  EXPECT_FALSE(sg::text::is_ascii(answer()));
  ::kill(::getpid(), SIGTERM);  // the server's own stop signal
  server.join();
}

TEST_F(AskTest, BadInputGetsAClearAnswer) {
  start();
  // The cases cover malformed JSON, a missing question, a non-string question and a hint of the
  // wrong type. Each is refused with 422.
  EXPECT_EQ(svc->post("/ask", "{not json").status, 422);
  auto missing = svc->post("/ask", R"({"user": "a"})");
  EXPECT_EQ(missing.status, 422);
  // The refusal names the missing field.
  EXPECT_NE(missing.body.find("\"question\""), std::string::npos);
  EXPECT_EQ(svc->post("/ask", R"({"question": 5})").status, 422);
  EXPECT_EQ(svc->post("/ask", R"({"question": "q", "hint": [1]})").status, 422);
  // Other control characters pass; a NUL is refused (the records keep the question as text).
  EXPECT_EQ(svc->post("/ask", R"({"question": "a\u0007\u001b[31m lantern"})").status, 200);
  EXPECT_EQ(svc->post("/ask", R"({"question": "a\u0000b lantern"})").status, 422);
  // Just under the 1 MiB body limit the question is too long; past it, the body is.
  std::string big = "{\"question\": \"" + std::string(1000000, 'x') + " lantern\"}";
  // This body is about 1,000,024 bytes, under 1 MiB (1,048,576 bytes), so it is refused for the
  // question's length.
  EXPECT_EQ(svc->post("/ask", big).status, 422);
  std::string too_big = "{\"question\": \"" + std::string(1100000, 'x') + " lantern\"}";
  // This body is about 1,100,024 bytes, over 1 MiB, so it is refused for its size with 413.
  EXPECT_EQ(svc->post("/ask", too_big).status, 413);
  // The service still answers after all the refusals.
  EXPECT_EQ(svc->get("/health").status, 200);
}

// Distinct lower-case words, some with a two-byte letter, cut to exactly `chars` code points.
std::string distinct_words(size_t chars) {
  std::string out;
  // n counts the code points written so far, and each pass of the outer loop builds one word from
  // i.
  size_t n = 0;
  for (size_t i = 0; n < chars; ++i) {
    std::string w = n ? " " : "";
    // Every third word starts with the two-byte é, so the string has more bytes than characters.
    w += (i % 3 == 0) ? "\xc3\xa9" : "w";  // "é" counts as one character
    // Writes i in base 26 as letters, lowest digit first, so each word is distinct. For example, i
    // = 27 gives "ébb" and i = 0 gives "éa".
    for (size_t v = i; ; v /= 26) {
      w.push_back(static_cast<char>('a' + v % 26));
      if (v < 26) break;
    }
    for (size_t k = 0; k < w.size() && n < chars; ++k) {
      // ASCII and lead bytes lack the 10xxxxxx pattern of continuation bytes, so only they advance
      // n.
      if ((static_cast<unsigned char>(w[k]) & 0xC0) != 0x80) ++n;  // a new code point begins
      if (n <= chars) out.push_back(w[k]);
    }
  }
  // The loop stops at the first byte of the code point past the limit; drop a lone lead byte.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
  return out;
}

TEST_F(AskTest, QuestionsAreBoundedInCharactersBeforeAnythingRuns) {
  // API_KEY is set so that /api/ask can be reached with the matching header, and both routes must
  // give the same refusal.
  start({{"API_KEY", "secret-key"}});
  const std::string at_limit = distinct_words(16000);
  ASSERT_EQ(sg::text::length(at_limit), 16000u);
  // The é words make the byte count larger, which shows the limit counts characters.
  ASSERT_GT(at_limit.size(), 16000u);  // the limit counts characters, not bytes
  Json ok = ask(Json{{"user", "long"}, {"question", at_limit}}.dump());
  EXPECT_TRUE(ok.contains("answer"));
  const long long runs = count("runs");
  const size_t begun = events("ask.begin").size();

  const std::string refusal =
      R"({"detail":[{"loc":["body","question"],"msg":"question must be at most 16000 characters","type":"value_error"}]})";
  // at_limit + "x" is 16001 characters, one past the limit.
  const std::string over = Json{{"user", "long"}, {"question", at_limit + "x"}}.dump();
  auto r = svc->post("/ask", over);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal);
  auto api = svc->post("/api/ask", over, {"x-api-key: secret-key"});
  EXPECT_EQ(api.status, 422);
  EXPECT_EQ(api.body, refusal);
  // Even a farewell that long is refused first.
  auto bye = svc->post("/ask", Json{{"question", "thank you " + std::string(16000, '!')}}.dump());
  EXPECT_EQ(bye.status, 422);
  // The caller token is bounded too: it is stored in several records of every ask.
  auto user = svc->post("/ask", Json{{"user", std::string(257, 'u')}, {"question", "lantern"}}.dump());
  EXPECT_EQ(user.status, 422);
  EXPECT_EQ(user.body,
            R"({"detail":[{"loc":["body","user"],"msg":"user must be at most 256 characters","type":"value_error"}]})");
  // Refused requests store no run and log no ask.begin line.
  EXPECT_EQ(count("runs"), runs);
  EXPECT_EQ(events("ask.begin").size(), begun);
  // 256 characters is the longest user token accepted.
  ask(Json{{"user", std::string(256, 'u')}, {"question", "lantern"}}.dump());
}

TEST_F(AskTest, QuestionLimitIsASetting) {
  // The limit comes from this setting, so both the check and the number in the message follow it.
  start({{"MAX_QUESTION_CHARS", "40"}});
  auto r = svc->post("/ask", Json{{"question", std::string(41, 'a')}}.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("question must be at most 40 characters"), std::string::npos) << r.body;
  ask(Json{{"question", std::string(40, 'a')}}.dump());
}

}  // namespace
