// The texts the bot sends to a chat: fixed replies, the cutting of long answers into
// Telegram-sized pieces, and the lines of the reload report. Pure functions; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace sg::channels {

extern const char* const kSlowDownReply;
extern const char* const kStartReply;
extern const char* const kPongReply;
extern const char* const kReloadingReply;
extern const char* const kRebuildingReply;
extern const char* const kReloadFailedPrefix;
extern const char* const kQuestionFailedPrefix;

constexpr size_t kMaxPiece = 3900;  // code points per message, below Telegram's limit

// Cuts `text` into pieces of at most `n` code points, preferring line ends; concatenated, the
// pieces give `text` back. Never empty: a text that yields no piece is its own only piece.
std::vector<std::string> cut_reply(std::string_view text, size_t n = kMaxPiece);

// Whether a question endpoint response holds a non-empty `answer`.
bool has_answer(const Json& response);

// The chat text for a question endpoint response: its non-empty `answer`, else the whole
// response as indented JSON. REQUIRES: response is an object.
std::string answer_text(const Json& response);

// The conversation id a chat's questions carry: the first 32 hex digits of
// HMAC-SHA256(bot token, "chat:" + the chat id in decimal). One chat, one conversation, and
// nobody without the token can name it.
std::string chat_conversation_id(std::string_view bot_token, const Json& chat_id);

// " | Arcs: {'qa': 7, 'lore': 3}" from a status response's `index_stats`, or "".
std::string arcs_tail(const Json& index_stats);

// "✅ Reloaded. Scrolls: N" plus the arcs tail, from a status response object.
std::string reload_success_line(const Json& status);

}  // namespace sg::channels
