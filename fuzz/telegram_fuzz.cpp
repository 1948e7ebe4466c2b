// The Telegram update handling on any bytes: the update's message, text and sender, the
// allow-list, the command words, the caller token, the cutting of answers into pieces and the
// reload report's lines, a thumb's press and its callback data. Nothing throws past these readers and every piece fits a message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels/telegram_feedback.h"
#include "channels/telegram_html.h"
#include "channels/telegram_replies.h"
#include "channels/telegram_settings.h"
#include "channels/telegram_update.h"
#include "util/json.h"
#include "util/text.h"

namespace {

const sg::channels::TelegramSettings& settings() {
  static const sg::channels::TelegramSettings s = [] {
    sg::channels::TelegramSettings s;
    s.bot_token = "123:TOKEN";
    s.secret = "hush";
    sg::channels::parse_allowlist("-42, @Keeper ,7", s);
    return s;
  }();
  return s;
}

// Every "<" of a piece in HTML opens or closes bold or italics; all else was escaped.
void check_html(const std::string& piece) {
  const std::string html = sg::channels::to_telegram_html(piece);
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::string_view tag = std::string_view(html).substr(at, 4);
    if (!tag.starts_with("<b>") && !tag.starts_with("<i>") && tag != "</b>" && tag != "</i>") std::abort();
  }
}

void check_pieces(const std::string& text, size_t n) {
  auto pieces = sg::channels::cut_reply(text, n);
  if (pieces.empty()) std::abort();
  std::string joined;
  for (const auto& p : pieces) {
    if (sg::text::length(p) > n) std::abort();
    check_html(p);
    joined += p;
  }
  if (joined != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& s = settings();
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)sg::channels::redact(s, raw);
  (void)sg::channels::secret_matches(s, raw);
  auto update = sg::json::parse(raw);
  if (!update || !update->is_object()) return 0;

  if (auto in = sg::channels::read_update(*update)) {
    if (in->text.empty() || in->chat_key.empty()) std::abort();
    (void)sg::channels::allowed(s, in->chat_key, in->username);
    auto cmd = sg::channels::recognise(in->text, s);
    if (cmd.kind == sg::channels::CommandKind::Question && cmd.question.size() > in->text.size()) std::abort();
    if (sg::channels::user_token(*in).rfind("tg:", 0) != 0) std::abort();
    check_pieces(in->text, 1 + size % 64);
  }
  if (auto p = sg::channels::read_press(*update)) {
    if (p->query_id.empty() || p->chat_key.empty()) std::abort();
    // Data that reads as a press is exactly what the bot writes for it.
    if (auto press = sg::channels::read_feedback_callback(p->data)) {
      if (press->answer_id.size() != sg::channels::kAnswerIdHex || press->token_prefix.size() != sg::channels::kTokenPrefixBytes)
        std::abort();
      std::string token_hex;
      for (unsigned char b : press->token_prefix) {
        token_hex += "0123456789abcdef"[b >> 4];
        token_hex += "0123456789abcdef"[b & 15];
      }
      token_hex.append(32, '0');
      if (sg::channels::feedback_callback_data(press->up, press->answer_id, token_hex) != p->data) std::abort();
    }
  }
  // The same object read as a question endpoint's answer and as a status response.
  std::string reply = sg::channels::answer_text(*update);
  check_pieces(reply, sg::channels::kMaxPiece);
  check_pieces(reply, 1 + size % 97);
  if (auto it = update->find("index_stats"); it != update->end()) (void)sg::channels::arcs_tail(*it);
  (void)sg::channels::reload_success_line(*update);
  return 0;
}
