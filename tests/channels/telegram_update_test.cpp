/*
 * Checks how a raw update becomes an Incoming and how its text is sorted into commands.
 * read_update keeps the trimmed text and the chat id both as received and as a text key, or gives
 * nothing when no usable message is present. user_token names the sender. recognise sorts text
 * into question, start, ping or reload by the command words in the settings.
 */
#include "channels/telegram_update.h"

#include <gtest/gtest.h>

namespace {

using sg::Json;
using sg::channels::CommandKind;

std::optional<sg::channels::Incoming> read(const char* update) {
  return sg::channels::read_update(Json::parse(update));
}

// A message that is empty, null or false falls back to edited_message. A caption stands in when
// text is absent or empty. A message without chat.id, without text or caption, or a callback query
// yields nothing.
TEST(TelegramUpdate, MessageSelection) {
  struct Case {
    const char* update;
    std::optional<std::string> text;  // nullopt: ignored
    std::string chat_key;
  } cases[] = {
      {R"({"message": {"chat": {"id": 42}, "text": "  hi  "}})", "hi", "42"},
      {R"({"edited_message": {"chat": {"id": -7}, "text": "edited"}})", "edited", "-7"},
      {R"({"message": {}, "edited_message": {"chat": {"id": 1}, "text": "e"}})", "e", "1"},
      {R"({"message": null, "edited_message": {"chat": {"id": 1}, "text": "e"}})", "e", "1"},
      {R"({"message": false, "edited_message": {"chat": {"id": 1}, "text": "e"}})", "e", "1"},
      {R"({"message": {"chat": {"id": 1}, "caption": "a photo"}})", "a photo", "1"},
      {R"({"message": {"chat": {"id": 1}, "text": "", "caption": "cap"}})", "cap", "1"},
      // A blank text is chosen over the caption and leaves nothing.
      {R"({"message": {"chat": {"id": 1}, "text": "  ", "caption": "cap"}})", std::nullopt, ""},
      {R"({"message": {"chat": {"id": 1}, "photo": [{"file_id": "x"}]}})", std::nullopt, ""},
      {R"({"message": {"text": "no chat"}})", std::nullopt, ""},
      {R"({"message": {"chat": {}, "text": "no id"}})", std::nullopt, ""},
      {R"({"callback_query": {"id": "1", "data": "x"}})", std::nullopt, ""},
      {R"({"message": "not a map"})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto in = read(c.update);
    ASSERT_EQ(in.has_value(), c.text.has_value()) << c.update;
    if (!in) continue;
    EXPECT_EQ(in->text, *c.text) << c.update;
    EXPECT_EQ(in->chat_key, c.chat_key) << c.update;
  }
}

TEST(TelegramUpdate, ChatIdKeptAsReceivedAndUserToken) {
  auto group = read(R"({"message": {"chat": {"id": -1001234567890}, "text": "q"}})");
  ASSERT_TRUE(group);
  // A group id past 32 bits is kept as a 64-bit JSON integer.
  EXPECT_EQ(group->chat_id, Json(-1001234567890LL));
  // With no username, the sender is named by the chat id.
  EXPECT_EQ(sg::channels::user_token(*group), "tg:-1001234567890");

  auto named = read(R"({"message": {"chat": {"id": 42}, "from": {"username": "Alice"}, "text": "q"}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(sg::channels::user_token(*named), "tg:Alice");

  auto blank = read(R"({"message": {"chat": {"id": 42}, "from": {"username": ""}, "text": "q"}})");
  ASSERT_TRUE(blank);
  // An empty username counts as none, so the chat id is used.
  EXPECT_EQ(sg::channels::user_token(*blank), "tg:42");
}

// Start, ping and reload match by prefix alone, so "/started" and "/pingpong" count. The ask word
// must be followed by a space or the end, otherwise the whole text is the question, and the
// question is trimmed. A command word later in the text makes a plain question.
TEST(TelegramCommands, WordsAndPrefixRules) {
  // A default-built TelegramSettings already holds the default command words.
  sg::channels::TelegramSettings s;
  struct Case {
    const char* text;
    CommandKind kind;
    const char* question;
  } cases[] = {
      {"/ask who is Rivo?", CommandKind::Question, "who is Rivo?"},
      {"/ask    spaced   ", CommandKind::Question, "spaced"},
      {"/ask", CommandKind::Question, ""},
      {"/asking", CommandKind::Question, "/asking"},
      {"/ask@SomeBot what", CommandKind::Question, "/ask@SomeBot what"},
      {"/ask\nwho", CommandKind::Question, "/ask\nwho"},
      {"/start", CommandKind::Start, ""},
      {"/started", CommandKind::Start, ""},
      {"/ping", CommandKind::Ping, ""},
      {"/pingpong", CommandKind::Ping, ""},
      {"/reload now", CommandKind::Reload, ""},
      {"who is Rivo?", CommandKind::Question, "who is Rivo?"},
      {"hello /start", CommandKind::Question, "hello /start"},
  };
  for (const auto& c : cases) {
    auto cmd = sg::channels::recognise(c.text, s);
    EXPECT_EQ(cmd.kind, c.kind) << c.text;
    if (c.kind == CommandKind::Question) {
      EXPECT_EQ(cmd.question, c.question) << c.text;
    }
  }

  // Configured words replace the defaults; "/ask" is then a plain question.
  s.cmd_ask = "/q";
  s.cmd_reload = "/r";
  EXPECT_EQ(sg::channels::recognise("/q why", s).question, "why");
  EXPECT_EQ(sg::channels::recognise("/ask why", s).question, "/ask why");
  // "/reload" begins with "/r", so prefix matching still makes it a reload.
  EXPECT_EQ(sg::channels::recognise("/reload", s).kind, CommandKind::Reload);  // prefix "/r"
}

}  // namespace
