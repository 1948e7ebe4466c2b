/*
 * Folds a period's ask records into per-key groups or per-scroll citation counts, then renders
 * them as ranked JSON, with CSV renderers that read that JSON back. Records are fed one at a time
 * to add; gaps, top and report rank with a partial sort, so only the entries kept are fully
 * ordered. The CSV functions index the JSON by the same keys the reports write, so a renamed key
 * must change in both places. A cell holding a comma, quote or line break is wrapped in quotes
 * with inner quotes doubled.
 */
#include "ops/insight_reports.h"

#include <algorithm>
#include <cassert>

namespace sg::ops {

namespace {

constexpr const char* kListSep = " | ";

// The most frequent entries of `counts`, ties by name, at most `n`.
std::vector<std::pair<std::string, int64_t>> most(const std::unordered_map<std::string, int64_t>& counts, size_t n) {
  std::vector<std::pair<std::string, int64_t>> out(counts.begin(), counts.end());
  // Higher count first, equal counts by name ascending, so the choice is fixed despite the
  // unordered map; e.g. {b:2, a:2, c:5} with n = 2 gives c, then a.
  auto better = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  // Clamping keeps begin() + n within the vector; an n of 0 gives an empty result.
  n = std::min(n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), better);
  out.resize(n);
  return out;
}

std::string cell(const Json& v) {
  // Strings go in raw; numbers and other values are dumped as JSON text, e.g. 3 becomes 3 and true
  // becomes true.
  std::string s = v.is_string() ? v.get<std::string>() : json::dump(v);
  // Only a comma, double quote, CR or LF forces quoting; e.g. say "hi", ok becomes "say ""hi"",
  // ok".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string row(const std::vector<Json>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cell(cells[i]);
  }
  // Every row, header included, ends in CRLF.
  return out + "\r\n";
}

// With field, each item's field is the text; with count, its number follows in parentheses, e.g.
// [{name: a, count: 2}, {name: b, count: 1}] gives "a (2) | b (1)".
std::string joined(const Json& list, const char* field = nullptr, const char* count = nullptr) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += kListSep;
    out += field ? item[field].get<std::string>() : item.get<std::string>();
    if (count) out += " (" + json::dump(item[count]) + ")";
  }
  return out;
}

}  // namespace

void GroupReport::add(AskRecord&& ask) {
  // try_emplace adds a default Group only for a new key, and fresh says whether it did; the key is
  // moved out of the record.
  auto [it, fresh] = groups_.try_emplace(std::move(ask.key));
  Group& g = it->second;
  // A new group starts both bounds at this ask's time, or the zero defaults would win the min
  // below.
  if (fresh) g.first_seen = g.last_seen = ask.ts;
  ++g.count;
  g.first_seen = std::min(g.first_seen, ask.ts);
  g.last_seen = std::max(g.last_seen, ask.ts);
  g.harmony_sum += ask.harmony;
  // Positive ratings count as up, negative as down, zero as neither.
  if (ask.rating > 0) ++g.up;
  if (ask.rating < 0) ++g.down;
  ++g.questions[std::move(ask.question)];
  // Without details the reasons, askers and scrolls stay empty, which is why gaps requires a
  // detailed report.
  if (!details_) return;
  // Each reason bit set in the record bumps the counter at the index of its kReasonNames entry.
  for (size_t i = 0; i < std::size(kReasonNames); ++i)
    if (ask.reasons & kReasonNames[i].bit) ++g.reasons[i];
  // askers is a set, so it counts distinct user ids; only its size reaches the output.
  g.askers.insert(std::move(ask.user_id));
  for (auto& s : ask.scrolls) ++g.scrolls[std::move(s)];
}

std::vector<const GroupReport::Entry*> GroupReport::ranked(size_t limit) const {
  std::vector<const Entry*> out;
  out.reserve(groups_.size());
  // Pointers into groups_ stay valid while nothing is added, so ranking sorts pointers rather than
  // copying groups.
  for (const auto& e : groups_) out.push_back(&e);
  // More asks first, then the more recently seen, then key ascending, so ties rank the same on
  // every call.
  auto better = [](const Entry* a, const Entry* b) {
    if (a->second.count != b->second.count) return a->second.count > b->second.count;
    if (a->second.last_seen != b->second.last_seen) return a->second.last_seen > b->second.last_seen;
    return a->first < b->first;
  };
  limit = std::min(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), better);
  out.resize(limit);
  return out;
}

Json GroupReport::gaps(int64_t days, size_t limit) const {
  assert(details_);
  Json groups = Json::array();
  for (const Entry* e : ranked(limit)) {
    const Group& g = e->second;
    const auto examples = most(g.questions, kGapExamples);
    Json j = Json::object();
    j["key"] = e->first;
    // The group's most asked question is its label; add always records a question, so examples has
    // at least one entry.
    j["label"] = examples.empty() ? std::string() : examples.front().first;
    j["count"] = g.count;
    j["askers"] = static_cast<int64_t>(g.askers.size());
    j["first_seen"] = g.first_seen;
    j["last_seen"] = g.last_seen;
    j["examples"] = Json::array();
    for (const auto& [q, n] : examples) j["examples"].push_back(q);
    Json reasons = Json::object();
    // Every reason name appears, with 0 when no ask carried it.
    for (size_t i = 0; i < std::size(kReasonNames); ++i) reasons[kReasonNames[i].name] = g.reasons[i];
    j["reasons"] = std::move(reasons);
    j["scrolls"] = Json::array();
    for (const auto& [name, n] : most(g.scrolls, kGapScrolls)) j["scrolls"].push_back(Json{{"name", name}, {"count", n}});
    groups.push_back(std::move(j));
  }
  Json out = Json::object();
  out["days"] = days;
  out["groups"] = std::move(groups);
  return out;
}

Json GroupReport::top(int64_t days, size_t limit) const {
  Json groups = Json::array();
  for (const Entry* e : ranked(limit)) {
    const Group& g = e->second;
    const auto label = most(g.questions, 1);
    Json j = Json::object();
    j["key"] = e->first;
    j["label"] = label.empty() ? std::string() : label.front().first;
    j["count"] = g.count;
    // add gives every group a count of at least 1, so this never divides by zero; e.g. harmonies
    // 0.5 and 1.0 average 0.75.
    j["harmony_avg"] = g.harmony_sum / static_cast<double>(g.count);
    j["up"] = g.up;
    j["down"] = g.down;
    groups.push_back(std::move(j));
  }
  Json out = Json::object();
  out["days"] = days;
  out["groups"] = std::move(groups);
  return out;
}

void ScrollReport::add(const AskRecord& ask) {
  for (const auto& name : ask.scrolls) {
    // operator[] starts a zero entry on a scroll's first citation; a name listed twice in one ask
    // counts twice.
    Cited& c = scrolls_[name];
    ++c.cited;
    if (ask.rating > 0) ++c.up;
    if (ask.rating < 0) ++c.down;
  }
}

Json ScrollReport::report(int64_t days, size_t limit,
                          const std::vector<std::pair<std::string, std::string>>& indexed) const {
  // The views point into indexed, which outlives this call, so no title is copied for the lookup.
  std::unordered_map<std::string_view, std::string_view> titles;
  for (const auto& [name, title] : indexed) titles.emplace(name, title);
  std::vector<const std::pair<const std::string, Cited>*> cited;
  for (const auto& e : scrolls_) cited.push_back(&e);
  // Most cited first, ties by name ascending.
  auto better = [](const auto* a, const auto* b) {
    return a->second.cited != b->second.cited ? a->second.cited > b->second.cited : a->first < b->first;
  };
  const size_t n = std::min(limit, cited.size());
  std::partial_sort(cited.begin(), cited.begin() + static_cast<std::ptrdiff_t>(n), cited.end(), better);
  cited.resize(n);

  Json scrolls = Json::array();
  for (const auto* e : cited) {
    auto t = titles.find(e->first);
    Json j = Json::object();
    j["name"] = e->first;
    j["title"] = t == titles.end() ? std::string() : std::string(t->second);  // gone from the index since
    j["cited"] = e->second.cited;
    j["up"] = e->second.up;
    j["down"] = e->second.down;
    scrolls.push_back(std::move(j));
  }
  Json never = Json::array();
  for (const auto& [name, title] : indexed) {
    // Walks indexed in its given name order and stops at limit entries, so this list is cut like
    // the cited one.
    if (never.size() >= limit) break;
    // A scroll is never cited when no ask of the period named it; cited names missing from indexed
    // appear above with an empty title.
    if (!scrolls_.count(name)) never.push_back(Json{{"name", name}, {"title", title}});
  }
  Json out = Json::object();
  out["days"] = days;
  out["scrolls"] = std::move(scrolls);
  out["never_cited"] = std::move(never);
  return out;
}

std::string gaps_csv(const Json& report) {
  std::vector<Json> head = {"key", "label", "count", "askers", "first_seen", "last_seen", "examples"};
  // The reason columns follow kReasonNames, the order gaps writes them in.
  for (const auto& r : kReasonNames) head.push_back(r.name);
  head.push_back("scrolls");
  std::string out = row(head);
  for (const auto& g : report["groups"]) {
    std::vector<Json> cells = {g["key"], g["label"], g["count"], g["askers"], g["first_seen"], g["last_seen"],
                               joined(g["examples"])};
    for (const auto& r : kReasonNames) cells.push_back(g["reasons"][r.name]);
    cells.push_back(joined(g["scrolls"], "name", "count"));
    out += row(cells);
  }
  return out;
}

std::string top_csv(const Json& report) {
  std::string out = row({"key", "label", "count", "harmony_avg", "up", "down"});
  for (const auto& g : report["groups"])
    out += row({g["key"], g["label"], g["count"], g["harmony_avg"], g["up"], g["down"]});
  return out;
}

std::string scrolls_csv(const Json& report) {
  std::string out = row({"name", "title", "cited", "up", "down"});
  for (const auto& s : report["scrolls"]) out += row({s["name"], s["title"], s["cited"], s["up"], s["down"]});
  // Never-cited entries carry no counts in the JSON, so zeros fill cited, up and down.
  for (const auto& s : report["never_cited"]) out += row({s["name"], s["title"], 0, 0, 0});
  return out;
}

}  // namespace sg::ops
