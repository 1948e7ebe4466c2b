/*
 * Turns a decoded Telegram update into the records the bot acts on. read_update takes a message
 * with text or a caption, and read_press takes an inline-button press; each keeps the chat id as
 * received plus its text form. recognise then maps a message's text to a command using the
 * configured command words. user_token names the caller for the question endpoint. A malformed
 * update, or one without the needed parts, gives nullopt.
 */
#include "channels/telegram_update.h"

#include "util/text.h"

namespace sg::channels {
namespace {

// Present and not an empty value (null, false, 0, "", [] or {}): the fallback to the edited
// message applies to all of them alike.
bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// A non-empty string field, or nullopt.
std::optional<std::string> text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// An integer is dumped as decimal digits (-42 gives '-42'), a float goes through format_double,
// and a non-empty string is kept as is. Any other id, including '' or an object, rejects the
// update.
std::optional<std::string> chat_key(const Json& id) {
  if (id.is_number_integer()) return id.dump();
  if (id.is_number_float()) return format_double(id.get<double>());
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<Incoming> read_update(const Json& update) {
  // Only one of the two messages is read: a present 'message' is used even when it then turns out
  // to have no text, and its edit is not consulted.
  const char* which = present(update, "message") ? "message" : "edited_message";
  auto msg = update.find(which);
  if (msg == update.end() || !msg->is_object()) return std::nullopt;
  auto chat = msg->find("chat");
  if (chat == msg->end() || !chat->is_object()) return std::nullopt;
  auto id = chat->find("id");
  if (id == chat->end()) return std::nullopt;
  auto key = chat_key(*id);
  if (!key) return std::nullopt;

  // The caption stands in for the text of media messages; a body that trims to nothing drops the
  // update.
  auto body = text_field(*msg, "text");
  if (!body) body = text_field(*msg, "caption");
  if (!body) return std::nullopt;
  std::string trimmed(text::trim(*body));
  if (trimmed.empty()) return std::nullopt;

  Incoming in{*id, std::move(*key), std::move(trimmed), std::nullopt};
  if (auto from = msg->find("from"); from != msg->end() && from->is_object())
    in.username = text_field(*from, "username");
  return in;
}

std::optional<Press> read_press(const Json& update) {
  auto q = update.find("callback_query");
  if (q == update.end() || !q->is_object()) return std::nullopt;
  auto id = text_field(*q, "id");
  auto data = text_field(*q, "data");
  auto msg = q->find("message");
  // The query id and the data must both be non-empty strings, and the press must sit under a
  // message object that carries a chat.
  if (!id || !data || msg == q->end() || !msg->is_object()) return std::nullopt;
  auto chat = msg->find("chat");
  if (chat == msg->end() || !chat->is_object()) return std::nullopt;
  auto chat_id = chat->find("id");
  if (chat_id == chat->end()) return std::nullopt;
  auto key = chat_key(*chat_id);
  if (!key) return std::nullopt;
  Press p{std::move(*id), std::move(*data), *chat_id, std::move(*key), std::nullopt};
  if (auto from = q->find("from"); from != q->end() && from->is_object()) p.username = text_field(*from, "username");
  return p;
}

Command recognise(std::string_view raw, const TelegramSettings& s) {
  const std::string_view t = text::trim(raw);
  // The ask word counts only when it is followed by a space or stands alone. So '/ask   why?'
  // gives the question 'why?' after trimming, and a bare '/ask' gives an empty question.
  const std::string ask_space = s.cmd_ask + " ";
  if (t.starts_with(ask_space))
    return {CommandKind::Question, std::string(text::trim(t.substr(ask_space.size())))};
  if (t == s.cmd_ask) return {CommandKind::Question, ""};
  // These words are checked after the ask word and are plain prefixes. Text matching none of them
  // is a question as a whole, so 'hello' asks 'hello'.
  if (t.starts_with(s.cmd_start)) return {CommandKind::Start, ""};
  if (t.starts_with(s.cmd_ping)) return {CommandKind::Ping, ""};
  if (t.starts_with(s.cmd_reload)) return {CommandKind::Reload, ""};
  return {CommandKind::Question, std::string(t)};
}

std::string user_token(const Incoming& in) {
  // This gives 'tg:alice' for a sender with a username, and otherwise the chat's text id, as in
  // 'tg:-42'.
  return "tg:" + (in.username ? *in.username : in.chat_key);
}

}  // namespace sg::channels
