/*
 * Builds and reads the callback data of the two thumb buttons under an answer. feedback_keyboard
 * checks that the answer id and token are hex of the right length, then feedback_callback_data
 * turns the first 16 bytes of each into 22 unpadded base64url characters. read_feedback_callback
 * reverses this, checking length, prefix, rating and separators before decoding each half. The
 * answer id comes back as 32 lower-case hex digits, while the token prefix stays as raw bytes.
 * Every function is pure and keeps no state.
 */
#include "channels/telegram_feedback.h"

#include <array>

namespace sg::channels {
namespace {

constexpr std::string_view kPrefix = "f:";
constexpr std::string_view kThumbUp = "👍";
constexpr std::string_view kThumbDown = "👎";
constexpr char kUp = 'u';
constexpr char kDown = 'd';
constexpr size_t kRawBytes = 16;
constexpr size_t kEncoded = 22;  // 16 bytes in unpadded base64url
// Prefix "f:", rating letter and colon, id, colon, token: 2 + 2 + 22 + 1 + 22 = 49 bytes, within
// Telegram's 64.
constexpr size_t kDataLength = 2 + 2 + kEncoded + 1 + kEncoded;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (hex_value(c) < 0) return false;
  return true;
}

// The first kRawBytes bytes that `hex` spells. REQUIRES: at least 2 * kRawBytes hex digits.
std::array<unsigned char, kRawBytes> raw_bytes(std::string_view hex) {
  std::array<unsigned char, kRawBytes> out{};
  for (size_t i = 0; i < kRawBytes; ++i)
    out[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  return out;
}

std::string base64url(const std::array<unsigned char, kRawBytes>& b) {
  std::string out;
  out.reserve(kEncoded);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const unsigned v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // After five full groups i is 15, so one byte is left. It fills two characters, the second
  // holding its low two bits followed by four zero bits; for example 0xFF gives "_w".
  const unsigned v = b[i] << 16;  // 16 = 5 * 3 + 1: one byte left, two characters
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out;
}

// The 16 bytes that kEncoded characters spell; nullopt when a character is outside the
// alphabet or the unused low bits are set (another spelling of the same bytes).
std::optional<std::string> decode(std::string_view s) {
  unsigned acc = 0;
  int bits = 0;
  std::string raw;
  raw.reserve(kRawBytes);
  for (char c : s) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // At most 12 bits are pending at once (up to six left over plus six new), so masking to 12
    // bits keeps acc from growing without changing any emitted byte.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // 22 characters carry 132 bits and 16 bytes use 128, so 4 bits remain. Requiring them to be zero
  // gives each byte string a single accepted spelling, so "_w" decodes but "_x" is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return raw;
}

std::string to_hex(std::string_view raw) {
  std::string hex;
  hex.reserve(2 * raw.size());
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string feedback_callback_data(bool up, std::string_view answer_id, std::string_view token) {
  std::string out(kPrefix);
  out += up ? kUp : kDown;
  out += ':';
  out += base64url(raw_bytes(answer_id));
  out += ':';
  out += base64url(raw_bytes(token));
  return out;
}

std::optional<Json> feedback_keyboard(std::string_view answer_id, std::string_view token) {
  // These checks are what make the REQUIRES of feedback_callback_data and raw_bytes hold, since
  // raw_bytes reads 32 hex digits from each of its inputs.
  if (!is_hex(answer_id, kAnswerIdHex) || !is_hex(token, kFeedbackTokenHex)) return std::nullopt;
  const std::string id = lower(answer_id);
  const std::string tok = lower(token);
  Json row = Json::array();
  row.push_back(Json{{"text", kThumbUp}, {"callback_data", feedback_callback_data(true, id, tok)}});
  row.push_back(Json{{"text", kThumbDown}, {"callback_data", feedback_callback_data(false, id, tok)}});
  return Json{{"inline_keyboard", Json::array({row})}};
}

std::optional<FeedbackPress> read_feedback_callback(std::string_view data) {
  if (data.size() != kDataLength || !data.starts_with(kPrefix)) return std::nullopt;
  const char rating = data[2];
  // The rating sits at index 2 and the colons at 3 and 26; the id spans 4 to 25 and the token 27
  // to 48.
  if ((rating != kUp && rating != kDown) || data[3] != ':' || data[4 + kEncoded] != ':') return std::nullopt;
  auto id = decode(data.substr(4, kEncoded));
  auto token = decode(data.substr(5 + kEncoded, kEncoded));
  if (!id || !token) return std::nullopt;
  // to_hex always writes lower-case digits, so the id reads back lower-case even if the caller of
  // feedback_keyboard passed capitals.
  return FeedbackPress{rating == kUp, to_hex(*id), std::move(*token)};
}

}  // namespace sg::channels
