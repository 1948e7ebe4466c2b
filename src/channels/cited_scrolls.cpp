#include "channels/cited_scrolls.h"

#include <string>
#include <unordered_set>

#include "index/scroll_lookup.h"

namespace sg::channels {

namespace {

// What ties an epoch to the document id in a provenance label.
constexpr std::string_view kEpochJoint = " \u00b7 ";

}  // namespace

std::vector<CitedScroll> cited_scrolls(index::ScrollIndex& index, const Json& provenance) {
  std::vector<CitedScroll> out;
  if (!provenance.is_array() || provenance.empty()) return out;
  index::ScrollLookup::run(index, [&](index::ScrollLookup& lookup) {
    std::unordered_set<std::string> seen;
    size_t looked = 0;
    for (const Json& label : provenance) {
      if (out.size() >= kMaxSources || looked++ >= kMaxProvenanceLabels) break;
      if (!label.is_string() || label.get_ref<const std::string&>().size() > kMaxLabelBytes) continue;
      const std::string& whole = label.get_ref<const std::string&>();
      // A label is the id alone, or the id and its epoch.
      std::optional<index::ScrollRef> ref = lookup.find(whole);
      if (const size_t joint = whole.rfind(kEpochJoint); !ref && joint != std::string::npos)
        ref = lookup.find(whole.substr(0, joint));
      if (!ref) continue;
      std::string name = index::scroll_name(ref->id);
      if (!seen.insert(name).second) continue;
      out.push_back({std::move(name), std::move(ref->title)});
    }
  });
  return out;
}

}  // namespace sg::channels
