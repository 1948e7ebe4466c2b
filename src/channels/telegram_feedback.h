// The thumbs under a bot answer: the callback data of its two inline buttons and the reading of
// a press. Telegram bounds callback data to 64 bytes, so the answer id and the first half of its
// feedback token travel as 16 raw bytes each, in unpadded base64url:
//   "f:" <u|d> ":" <answer id, 22 chars> ":" <first 16 token bytes, 22 chars>   (49 bytes)
// Pure functions in time linear in their input; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace sg::channels {

constexpr size_t kAnswerIdHex = 32;       // X-Answer-Id
constexpr size_t kFeedbackTokenHex = 64;  // X-Feedback-Token
constexpr size_t kTokenPrefixBytes = 16;  // what a button carries of the token

// A press of a thumb: the rating, the answer id (32 lower-case hex digits) and the first
// kTokenPrefixBytes bytes of its token, raw.
struct FeedbackPress {
  bool up = false;
  std::string answer_id;
  std::string token_prefix;
};

// The inline keyboard (a Bot API `reply_markup`) with a thumb up and a thumb down for the
// answer; nullopt unless `answer_id` is 32 and `token` 64 hex digits.
std::optional<Json> feedback_keyboard(std::string_view answer_id, std::string_view token);

// The callback data of one thumb. REQUIRES: ids as checked by feedback_keyboard.
std::string feedback_callback_data(bool up, std::string_view answer_id, std::string_view token);

// The press a button's data stands for; nullopt for anything not written by
// feedback_callback_data (wrong length, prefix, rating or alphabet, non-canonical base64url).
std::optional<FeedbackPress> read_feedback_callback(std::string_view data);

}  // namespace sg::channels
