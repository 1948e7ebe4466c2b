/*
 * Serialises the pipeline's record shapes into JSON maps with a fixed key order and holds the run
 * context of one ask. Each to_json builds a fresh map from its members. RetrievalChunk::from_json
 * reads a chunk back and keeps the default for any key that is missing or has the wrong type.
 * RunCtx holds nine declared fields plus an insertion-ordered map of extras. set and get try the
 * declared names first and fall back to the extras; to_dict lists the declared fields in kDeclared
 * order, then the extras.
 */
#include "core/run_ctx.h"

#include <stdexcept>

namespace sg {

Json Hint::to_json() const {
  return Json{{"keywords", keywords}, {"prefer_series", prefer_series}, {"depth", depth}};
}

Json GuardResult::to_json() const {
  return Json{{"intent", intent},
              {"refined_query", refined_query},
              {"curiosity_prompt", curiosity_prompt},
              {"notes", notes},
              {"hint", hint.to_json()}};
}

Json RetrievalChunk::to_json() const {
  Json j = Json::object();
  j["doc_id"] = doc_id;
  j["span"] = Json::array({span.first, span.second});
  j["ts"] = ts;
  // An unset epoch is written as JSON null rather than left out, so the map always has all seven
  // keys.
  j["epoch"] = epoch ? Json(*epoch) : Json(nullptr);
  j["score"] = score;
  j["symbols"] = symbols;
  j["text"] = text;
  return j;
}

RetrievalChunk RetrievalChunk::from_json(const Json& j) {
  RetrievalChunk c;
  if (!j.is_object()) return c;
  if (auto it = j.find("doc_id"); it != j.end() && it->is_string()) c.doc_id = *it;
  // The span is taken only when it is a list of exactly two numbers; ["a", 1] or [1, 2, 3] keeps
  // the default {0, 0}.
  if (auto it = j.find("span"); it != j.end() && it->is_array() && it->size() == 2 &&
                                (*it)[0].is_number() && (*it)[1].is_number())
    c.span = {(*it)[0].get<long long>(), (*it)[1].get<long long>()};
  if (auto it = j.find("ts"); it != j.end() && it->is_number()) c.ts = it->get<double>();
  // A null or numeric epoch leaves it nullopt, so the null written by to_json reads back as an
  // unset epoch.
  if (auto it = j.find("epoch"); it != j.end() && it->is_string()) c.epoch = it->get<std::string>();
  if (auto it = j.find("score"); it != j.end() && it->is_number()) c.score = it->get<double>();
  // Items that are not texts are skipped: ["a", 3, "b"] gives {"a", "b"}.
  if (auto it = j.find("symbols"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) c.symbols.push_back(s);
  if (auto it = j.find("text"); it != j.end() && it->is_string()) c.text = *it;
  return c;
}

Json DraftTrace::to_json() const {
  Json j = Json{{"graph_stats", graph_stats},
                {"chosen_paths", chosen_paths},
                {"used", used ? *used : Json(nullptr)},
                {"dropped", dropped ? Json(*dropped) : Json(nullptr)}};
  // Unlike `dropped`, an unset footnote is left out of the map instead of being written as null.
  if (sources_footnote) j["sources_footnote"] = *sources_footnote;
  return j;
}

Json Draft::to_json() const { return Json{{"text", text}, {"trace", trace.to_json()}}; }

Json LucidityOut::to_json() const {
  return Json{{"novice", novice},
              {"sage", sage},
              {"guiding_question", guiding_question},
              {"sources", sources}};
}

Json Metrics::to_json() const { return Json{{"components", components}, {"extra", extra}}; }

constexpr size_t kExtrasRoom = 32;

// Both checks run before any member is assigned, so a rejected pair never produces a context.
RunCtx::RunCtx(Json u, Json q) {
  if (!u.is_object()) throw std::invalid_argument("user must be a map");
  if (!q.is_string()) throw std::invalid_argument("query must be a text");
  user = std::move(u);
  query = q.get<std::string>();
  // A map's members are copied whenever it grows: room for every extra a run sets.
  extras_.get_ref<Json::object_t&>().reserve(kExtrasRoom);
}

// This list fixes the key order of to_dict. It must name the same fields that set and get route to
// members, so that each declared field appears exactly once.
static const char* const kDeclared[] = {"user",  "query",   "intent", "refined_query", "retrieval",
                                        "draft", "harmony", "final",  "metrics"};

void RunCtx::set(const std::string& name, Json value) {
  // A non-text value given as "query" is stored as its dump, so the member stays a std::string: 42
  // becomes "42".
  if (name == "user") user = std::move(value);
  else if (name == "query") query = value.is_string() ? value.get<std::string>() : value.dump();
  else if (name == "intent") intent = std::move(value);
  else if (name == "refined_query") refined_query = std::move(value);
  else if (name == "retrieval") retrieval = std::move(value);
  else if (name == "draft") draft = std::move(value);
  else if (name == "harmony") harmony = std::move(value);
  else if (name == "final") final_ = std::move(value);
  else if (name == "metrics") metrics = std::move(value);
  else extras_[name] = std::move(value);  // ordered_json keeps the first place of a key
}

Json RunCtx::get(const std::string& name) const {
  if (name == "user") return user;
  if (name == "query") return query;
  if (name == "intent") return intent;
  if (name == "refined_query") return refined_query;
  if (name == "retrieval") return retrieval;
  if (name == "draft") return draft;
  if (name == "harmony") return harmony;
  if (name == "final") return final_;
  if (name == "metrics") return metrics;
  // Extras never hold a declared name, because set routes those names to their members.
  auto it = extras_.find(name);
  return it == extras_.end() ? Json(nullptr) : *it;
}

Json RunCtx::to_dict() const {
  // The map is reserved for every key it will get: the nine declared names plus each extra.
  Json out = json::object_with_room(std::size(kDeclared) + extras_.size());
  for (const char* name : kDeclared) out[name] = get(name);
  // This never overwrites a declared entry, since extras cannot share a declared name; each extra
  // keeps the place it was first set in.
  for (auto it = extras_.begin(); it != extras_.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace sg
