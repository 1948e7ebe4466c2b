// Reading a Telegram update: the message, its chat, text and sender, and the command its text
// carries. Pure functions of their arguments; any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "channels/telegram_settings.h"
#include "util/json.h"

namespace sg::channels {

struct Incoming {
  Json chat_id;                         // as received, sent back in every reply
  std::string chat_key;                 // the chat id as decimal text
  std::string text;                     // text, else caption; trimmed; never empty
  std::optional<std::string> username;  // sender's username, when it has a non-empty one
};

// The message of an update (`message`, else `edited_message`) when it has a chat id and a
// non-empty text or caption; nullopt for every other update. REQUIRES: update is an object.
std::optional<Incoming> read_update(const Json& update);

// A press of an inline button: the query's id (to answer it), its data, and the chat and
// sender of the message the button sits under.
struct Press {
  std::string query_id;
  std::string data;
  Json chat_id;
  std::string chat_key;
  std::optional<std::string> username;
};

// The `callback_query` of an update when it has a string id and data and its message a chat
// id; nullopt for every other update. REQUIRES: update is an object.
std::optional<Press> read_press(const Json& update);

enum class CommandKind { Question, Start, Ping, Reload };

struct Command {
  CommandKind kind = CommandKind::Question;
  std::string question;  // for Question: the ask command's argument or the whole text
};

// Recognises the command in `text`. Start, ping and reload are prefixes ("/started" is
// start); the ask word needs a following space or the end of the text ("/asking" and
// "/ask@SomeBot what" are plain questions that keep the word).
Command recognise(std::string_view text, const TelegramSettings& s);

// The caller token for the question endpoint: "tg:" + username, else "tg:" + chat id.
std::string user_token(const Incoming& in);

}  // namespace sg::channels
