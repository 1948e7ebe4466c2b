/*
 * Checks the thumbs-up and thumbs-down buttons attached to an answer. feedback_keyboard packs a
 * 32-hex-digit answer id and a 64-hex-digit token into compact callback data.
 * read_feedback_callback turns that data back into the id in lower-case hex and the token's first
 * 16 bytes. read_press pulls a button press out of a raw update. The tests run the round trip,
 * show that any malformed id or token gives no keyboard, and show that only data written exactly
 * as the bot writes it is accepted.
 */
#include "channels/telegram_feedback.h"

#include <gtest/gtest.h>

#include "channels/telegram_update.h"

namespace {

using sg::Json;
using sg::channels::feedback_callback_data;
using sg::channels::feedback_keyboard;
using sg::channels::read_feedback_callback;

constexpr const char* kId = "00ff10203040506070808f9fafbfcfdf";
constexpr const char* kToken = "fedcba98765432100123456789abcdef0000000000000000ffffffffffffffff";

TEST(TelegramFeedback, KeyboardHoldsBothThumbsWithinTelegramsBound) {
  auto kb = feedback_keyboard(kId, kToken);
  ASSERT_TRUE(kb);
  const Json& row = kb->at("inline_keyboard").at(0);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].at("text"), "👍");
  EXPECT_EQ(row[1].at("text"), "👎");
  const std::string up = row[0].at("callback_data").get<std::string>();
  const std::string down = row[1].at("callback_data").get<std::string>();
  // The data is "f:", a rating letter, ':', the id's 16 bytes as 22 characters, ':', then the
  // token's first 16 bytes as 22 characters: 4 + 22 + 1 + 22 = 49 characters in all.
  EXPECT_EQ(up, "f:u:AP8QIDBAUGBwgI-fr7_P3w:_ty6mHZUMhABI0VniavN7w");
  EXPECT_EQ(down.substr(0, 4), "f:d:");
  // Callback data is limited to 64 bytes, which is why only part of the token travels in it.
  EXPECT_LE(up.size(), 64u);

  // Both come back as the answer id in lower-case hex and the token's first 16 bytes, raw.
  auto pu = read_feedback_callback(up);
  auto pd = read_feedback_callback(down);
  ASSERT_TRUE(pu && pd);
  EXPECT_TRUE(pu->up);
  EXPECT_FALSE(pd->up);
  EXPECT_EQ(pu->answer_id, kId);
  EXPECT_EQ(pu->token_prefix, std::string("\xfe\xdc\xba\x98\x76\x54\x32\x10\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  EXPECT_EQ(pd->answer_id, kId);

  // Upper-case hex from a header is the same answer.
  std::string upper_id = kId;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The whole keyboards compare equal, so the id is read as bytes before encoding and its letter
  // case leaves no trace.
  EXPECT_EQ(feedback_keyboard(upper_id, kToken), kb);
}

TEST(TelegramFeedback, NoKeyboardWithoutWellFormedIds) {
  const std::string token = kToken;
  struct Case { std::string id, token; } cases[] = {
      {"", token},
      {kId, ""},
      {std::string(kId).substr(1), token},
      {std::string(kId) + "0", token},
      {"g0ff10203040506070808f9fafbfcfdf", token},
      {kId, token.substr(0, 63)},
      {kId, token.substr(0, 63) + "x"},
  };
  // Each case gives an empty result: ids one digit short or long (31 or 33), a non-hex digit, a
  // 63-digit token, or a token whose last character is not hex.
  for (const auto& c : cases) EXPECT_FALSE(feedback_keyboard(c.id, c.token)) << c.id << " " << c.token;
}

TEST(TelegramFeedback, OnlyDataTheBotWroteIsAPress) {
  const std::string good = feedback_callback_data(true, kId, kToken);
  ASSERT_TRUE(read_feedback_callback(good));
  std::string wrong_rating = good;
  // Index 2 is the rating letter, index 26 is the colon between the two groups (4 + 22), and index
  // 10 lies inside the first group.
  wrong_rating[2] = 'x';
  std::string wrong_sep = good;
  wrong_sep[26] = '.';
  std::string bad_char = good;
  bad_char[10] = '+';
  // The last character of a 16-byte group carries 4 unused bits: another spelling of the same id.
  std::string loose_bits = good;
  loose_bits[25] = 'x';
  const char* cases[] = {"", "f:u:", "g:u:AP8QIDBAUGBwgI-fr7_P3w:_ty6mHZUMhABI0VniavN7w",
                         "f:u:AP8QIDBAUGBwgI-fr7_P3w==:_ty6mHZUMhABI0VniavN7w"};
  for (const char* c : cases) EXPECT_FALSE(read_feedback_callback(c)) << c;
  // good + "A" lengthens the second group and good.substr(1) loses the leading 'f', so both break
  // the fixed layout.
  for (const std::string& c : {wrong_rating, wrong_sep, bad_char, loose_bits, good + "A", good.substr(1)})
    EXPECT_FALSE(read_feedback_callback(c)) << c;
}

TEST(TelegramFeedback, PressIsReadFromACallbackQueryOnly) {
  // read_press does not check the data's format; it needs a callback_query object with a string
  // id, a data field and message.chat.id.
  auto press = sg::channels::read_press(Json::parse(
      R"({"callback_query": {"id": "q1", "data": "f:u:x", "from": {"username": "Alice"},
          "message": {"chat": {"id": -42}, "text": "the answer"}}})"));
  ASSERT_TRUE(press);
  EXPECT_EQ(press->query_id, "q1");
  EXPECT_EQ(press->data, "f:u:x");
  // chat_key is the chat id written as text, while chat_id keeps the JSON number as received.
  EXPECT_EQ(press->chat_key, "-42");
  EXPECT_EQ(press->chat_id, Json(-42));
  EXPECT_EQ(press->username, "Alice");

  // A plain message is never a press, even when its text looks like callback data; a missing data,
  // message or id, a numeric id, or a non-object callback_query each yield nothing.
  const char* ignored[] = {
      R"({"message": {"chat": {"id": 1}, "text": "f:u:AP8QIDBAUGBwgI-fr7_P3w:_ty6mHZUMhABI0VniavN7w"}})",
      R"({"callback_query": {"id": "q1", "data": "d"}})",
      R"({"callback_query": {"id": "q1", "message": {"chat": {"id": 1}}}})",
      R"({"callback_query": {"data": "d", "message": {"chat": {"id": 1}}}})",
      R"({"callback_query": {"id": 7, "data": "d", "message": {"chat": {"id": 1}}}})",
      R"({"callback_query": "x"})",
  };
  for (const char* u : ignored) EXPECT_FALSE(sg::channels::read_press(Json::parse(u))) << u;
}

}  // namespace
