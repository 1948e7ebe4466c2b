// The conversation the model hears, end to end: the real binary, a small scroll folder, and a
// fake model that keeps every request and refuses any whose roles do not alternate after the
// system message, as strict chat templates do.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sanitize.h"
#include "e2e/service_fixture.h"
#include "support/fake_http_server.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kThreadOne = "thread-one-000000000000001";
constexpr const char* kThreadTwo = "thread-two-000000000000002";
constexpr const char* kModelAnswer =
    "The lantern keepers guard the pond with patience, as the scrolls tell of every evening of the season.";

// Whether `messages` is system, then assistant and user in turn, ending with the user.
bool roles_alternate(const Json& messages) {
  if (!messages.is_array() || messages.size() < 2 || messages[0].value("role", "") != "system") return false;
  for (size_t i = 1; i < messages.size(); ++i)
    if (messages[i].value("role", "") != (i % 2 == 1 ? "assistant" : "user")) return false;
  return messages.back().value("role", "") == "user";
}

class StrictModel {
 public:
  Service::Env env() const {
    return {{"LLM_BASE_URL", server_.url() + "/v1"}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k"},
            {"STILLGLASS_LLM_ENABLED", "1"}, {"LLM_FALLBACK_MODE", "loose"}};
  }
  // The messages of every chat request, in order.
  std::vector<Json> chats() const {
    std::vector<Json> out;
    for (const auto& c : server_.requests()) out.push_back(Json::parse(c.body).at("messages"));
    return out;
  }

 private:
  sgtest::FakeHttpServer server_{[](const sgtest::Captured& c) {
    auto body = sg::json::parse(c.body);
    if (!body || !roles_alternate((*body)["messages"]))
      return sgtest::Reply::status(400, R"({"error": "conversation roles must alternate"})");
    Json choice{{"message", {{"content", kModelAnswer}}}};
    return sgtest::Reply::json(sg::json::dump_compact(Json{{"choices", Json::array({choice})}}));
  }};
};

// The earlier turns a request carried: its messages between the notes and the question, as
// (question, answer) pairs.
std::vector<std::pair<std::string, std::string>> heard_turns(const Json& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 2; i + 2 < messages.size(); i += 2)
    out.emplace_back(messages[i]["content"], messages[i + 1]["content"]);
  return out;
}

class ConversationThreadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i)
      root.write("lore-scrolls/RIVO_L" + std::to_string(300 + i) + ".md",
                 "# Lantern " + std::to_string(i) + "\n\nThe lantern of Rivoland burns beside the pond, and its "
                 "keepers guard it with patience through every evening of the season.\n");
  }

  void start(Service::Env extra = {}) {
    Service::Env env = model.env();
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    answered = 0;
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  }

  // Asks, whole or streamed, and returns the messages the model got for it.
  Json ask(const std::string& question, const std::string& conversation = "", bool streamed = false) {
    Json body{{"user", "Wren"}, {"question", question}};
    if (!conversation.empty()) body["conversation_id"] = conversation;
    const size_t before = model.chats().size();
    auto r = svc->post(streamed ? "/ask/stream" : "/ask", sg::json::dump_compact(body), {"Connection: close"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(svc->wait_for_answers(++answered));
    auto chats = model.chats();
    EXPECT_EQ(chats.size(), before + 1) << "the model was not asked exactly once";
    return chats.empty() ? Json() : chats.back();
  }

  // The stored turns of a conversation of Wren's, oldest first, as the model should hear them.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& conversation) const {
    sg::sql::Db db(root / "conversation_context.db");
    auto st = db.prepare("SELECT query, response FROM conversation_history WHERE traveler_id = ? ORDER BY created_at, id");
    st.bind(1, key(conversation));
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(sg::sanitize_text(st.text(0)), sg::sanitize_text(st.text(1)));
    return out;
  }

  // Wren's traveler id, from the first ask's event line.
  std::string traveler() const {
    auto line = svc->wait_for_line("\"evt\": \"ask.begin\"");
    return line ? Json::parse(*line).value("tid", "") : "";
  }

  std::string key(const std::string& conversation) const {
    return tid + "#" + sg::sha256_hex(conversation).substr(0, 32);
  }

  StrictModel model;
  TempRoot root;
  std::unique_ptr<Service> svc;
  size_t answered = 0;
  std::string tid;  // Wren's traveler id, once known
};

const char* const kQuestions[] = {
    "Who keeps the lantern of Rivoland beside the pond?",
    "Why does it burn through every evening?",
    "How do its keepers show their patience?",
    "What does the season change for them?",
    "Where do they rest when the lantern is lit?",
};

TEST_F(ConversationThreadE2E, FollowUpsHearTheLastTurnsOfTheirOwnConversationInOrder) {
  start();
  for (size_t i = 0; i < std::size(kQuestions); ++i) {
    Json messages = ask(kQuestions[i], kThreadOne);
    if (tid.empty()) tid = traveler();
    ASSERT_TRUE(roles_alternate(messages)) << messages;
    EXPECT_EQ(messages.back()["content"], sg::sanitize_text(kQuestions[i]));
    // The turns stored before this ask, of which the model hears the last three.
    auto before = stored(kThreadOne);
    before.resize(i);
    if (before.size() > 3) before.erase(before.begin(), before.end() - 3);
    EXPECT_EQ(heard_turns(messages), before) << "ask " << i;
  }
  ASSERT_EQ(stored(kThreadOne).size(), std::size(kQuestions));

  // A streamed follow-up hears the same thread.
  auto last_three = stored(kThreadOne);
  last_three.erase(last_three.begin(), last_three.end() - 3);
  Json streamed = ask("And who guards the keepers themselves?", kThreadOne, /*streamed=*/true);
  EXPECT_EQ(heard_turns(streamed), last_three);

  // Neither an ask without a conversation nor another conversation hears any of it.
  for (const std::string& conversation : {std::string(), std::string(kThreadTwo)}) {
    Json messages = ask("Why does the lantern burn beside the pond?", conversation);
    ASSERT_EQ(messages.size(), 3u) << messages;
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[2]["role"], "user");
  }
}

// The bounds come from the settings: the oldest turns give way to the character bound, a
// conversation of fifty stored turns gives the model no more than the turn bound, and a
// bound of 0 turns the thread off. The store outlives the restarts between them.
TEST_F(ConversationThreadE2E, TurnAndCharacterBoundsHoldForLongConversations) {
  start();
  for (size_t i = 0; i < 3; ++i) ask(kQuestions[i], kThreadOne);
  tid = traveler();
  ASSERT_FALSE(tid.empty());
  svc.reset();

  auto turns = stored(kThreadOne);
  ASSERT_EQ(turns.size(), 3u);
  auto size = [](const std::pair<std::string, std::string>& t) {
    return sg::text::length(t.first) + sg::text::length(t.second);
  };
  {
    sg::sql::Db db(root / "conversation_context.db");
    auto insert = db.prepare(
        "INSERT INTO conversation_history (traveler_id, query, response, created_at) "
        "VALUES (?, ?, ?, datetime('now', ?))");
    for (int i = 1; i <= 50; ++i) {
      insert.bind(1, key(kThreadTwo))
          .bind(2, "stored question " + std::to_string(i))
          .bind(3, "stored answer " + std::to_string(i))
          .bind(4, "-" + std::to_string(60 - i) + " seconds");
      insert.step();
      insert.reset();
    }
  }

  // Room for the two newest turns of the first conversation and not for the third.
  start({{"CONVERSATION_PROMPT_CHARS", std::to_string(size(turns[1]) + size(turns[2]))}});
  EXPECT_EQ(heard_turns(ask(kQuestions[3], kThreadOne)), (std::vector{turns[1], turns[2]}));
  EXPECT_EQ(heard_turns(ask("What did the keepers answer last?", kThreadTwo)),
            (std::vector<std::pair<std::string, std::string>>{{"stored question 48", "stored answer 48"},
                                                              {"stored question 49", "stored answer 49"},
                                                              {"stored question 50", "stored answer 50"}}));
  svc.reset();

  start({{"CONVERSATION_PROMPT_TURNS", "0"}});
  for (const char* conversation : {kThreadOne, kThreadTwo})
    EXPECT_EQ(ask(kQuestions[4], conversation).size(), 3u) << conversation;
}

}  // namespace
