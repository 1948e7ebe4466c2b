/*
 * Maps cited document ids to unique scroll names with titles inside one ScrollLookup::run, and
 * writes them as JSON.
 */
#include "index/scroll_sources.h"

#include <unordered_set>

#include "index/scroll_lookup.h"

namespace sg::index {

std::vector<ScrollSource> scroll_sources(ScrollIndex& index, const std::vector<std::string>& doc_ids) {
  std::vector<ScrollSource> out;
  // With no ids, no lookup is opened.
  if (doc_ids.empty()) return out;
  ScrollLookup::run(index, [&](ScrollLookup& lookup) {
    std::unordered_set<std::string> seen;
    for (const auto& id : doc_ids) {
      std::string name = scroll_name(id);
      // The name is tested against `seen` before find, so a name cited again costs no further
      // query.
      if (name.empty() || seen.contains(name) || !lookup.find(id)) continue;  // find: a scroll of the index
      seen.insert(name);
      // A name whose title is not found stays in `seen` and is left out.
      if (auto title = lookup.title_by_name(name)) out.push_back({std::move(name), std::move(*title)});
    }
  });
  return out;
}

Json sources_json(const std::vector<ScrollSource>& sources) {
  Json out = Json::array();
  for (const auto& s : sources) out.push_back(Json{{"name", s.name}, {"title", s.title}});
  return out;
}

}  // namespace sg::index
