/*
 * Holds the bot's fixed reply texts and the helpers that shape its replies. cut_reply splits a
 * text into pieces of at most n length units, breaking at line ends where it can. has_answer and
 * answer_text take the answer from a question response, falling back to indented JSON.
 * reload_success_line builds the post-reload report from a status object, with arcs_tail listing
 * arc counts largest first. chat_conversation_id derives a per-chat id keyed by the bot token
 * through hmac_sha256_hex.
 */
#include "channels/telegram_replies.h"

#include <algorithm>
#include <cmath>

#include "util/crypto.h"
#include "util/text.h"

namespace sg::channels {

const char* const kSlowDownReply = "⏳ please slow down; try again shortly.";
const char* const kStartReply = "🪞 Stillglass V4 ready.\nUse /ask <question> or just send a message.";
const char* const kPongReply = "pong";
const char* const kReloadingReply = "♻️ Reloading scroll index...";
const char* const kRebuildingReply = "🔄 Rebuilding RAG index...";
const char* const kReloadFailedPrefix = "❌ Reload failed: ";
const char* const kQuestionFailedPrefix = "⚠️ Stillglass error: ";

namespace {

constexpr const char* kReloadedPrefix = "✅ Reloaded. Scrolls: ";
constexpr const char* kMissingCount = "unknown";
// Tried in this order; the first key that holds a non-empty object is used.
constexpr const char* kArcKeys[] = {"arcs", "arc_counts", "by_arc", "tags", "arc_breakdown"};

// A JSON value as message text: strings as they are, everything else in its JSON form.
std::string as_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::dump(v);
}

// An arc count read as a whole number; a count that cannot be read sorts as 0.
long long whole_count(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 9e18 stays below the largest long long (about 9.22e18), so the cast is defined; NaN and
    // infinities read as 0.
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<long long>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return parse_int(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

}  // namespace

std::vector<std::string> cut_reply(std::string_view text, size_t n) {
  std::vector<std::string> pieces;
  std::string current;
  size_t current_len = 0;
  for (std::string& line : text::split_lines(text, /*keepends=*/true)) {
    const size_t len = text::length(line);
    // A line that would push the current piece past n starts a new piece. With n = 10, "abcdef\n"
    // (7) and "ghij\n" (5) give two pieces, since 7 + 5 = 12.
    if (current_len > 0 && current_len + len > n) {
      pieces.push_back(std::move(current));
      current.clear();
      current_len = 0;
    }
    // A line longer than n is cut into chunks of n units, each its own piece and never joined with
    // its neighbours. With n = 4, "abcdefghi\n" gives "abcd", "efgh" and "i\n".
    if (len > n) {
      for (size_t start = 0; start < len; start += n) pieces.push_back(text::substr(line, start, n));
      continue;
    }
    current += line;
    current_len += len;
  }
  if (current_len > 0) pieces.push_back(std::move(current));
  // When no piece was made, the text itself becomes the one piece, so callers always get at least
  // one.
  if (pieces.empty()) pieces.emplace_back(text);
  return pieces;
}

bool has_answer(const Json& response) {
  auto it = response.find("answer");
  return it != response.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string answer_text(const Json& response) {
  if (has_answer(response)) return response.at("answer").get<std::string>();
  // Without a non-empty string answer, the whole response is shown as JSON indented by two, with
  // non-ASCII characters kept as they are.
  return json::dump_indented(response, 2, /*ensure_ascii=*/false);
}

std::string arcs_tail(const Json& index_stats) {
  if (!index_stats.is_object()) return "";
  const Json* arcs = nullptr;
  for (const char* key : kArcKeys) {
    auto it = index_stats.find(key);
    if (it != index_stats.end() && it->is_object() && !it->empty()) {
      arcs = &*it;
      break;
    }
  }
  if (!arcs) return "";
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = arcs->begin(); it != arcs->end(); ++it) entries.emplace_back(it.key(), &it.value());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const long long ca = whole_count(*a.second), cb = whole_count(*b.second);
    // Sorts the largest count first and breaks ties by key, so the output does not depend on the
    // object's own order. Values are printed as stored, not as whole_count reads them.
    return ca != cb ? ca > cb : a.first < b.first;
  });
  std::string out = " | Arcs: {";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += "'" + entries[i].first + "': " + as_text(*entries[i].second);
  }
  return out + "}";
}

std::string reload_success_line(const Json& status) {
  auto loaded = status.find("scrolls_loaded");
  const std::string count =
      loaded == status.end() || loaded->is_null() ? kMissingCount : as_text(*loaded);
  auto stats = status.find("index_stats");
  return kReloadedPrefix + count + (stats == status.end() ? "" : arcs_tail(*stats));
}

std::string chat_conversation_id(std::string_view bot_token, const Json& chat_id) {
  constexpr size_t kIdDigits = 32;
  // A string id is used as it is and any other in its JSON form, so the number -100 and the string
  // "-100" hash the same.
  std::string chat = chat_id.is_string() ? chat_id.get<std::string>() : chat_id.dump();
  // The id is keyed by the bot token, so it changes when the token does; the 32 hex digits keep
  // 128 of the 256 bits.
  return hmac_sha256_hex(bot_token, "chat:" + chat).substr(0, kIdDigits);
}

}  // namespace sg::channels
