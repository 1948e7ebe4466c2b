/*
 * Runs fixed-input self-tests of five pipeline stages and folds their results into one JSON
 * report. Each rite function constructs its component from the config, feeds it a constant input
 * and turns the result into an Outcome holding a pass flag and a note. Rites::run calls the
 * selected rites in a fixed order, ANDs their pass flags and joins their notes. An exception from
 * any rite skips the rest and adds an exception note. The retriever rite uses the index given at
 * construction, or else looks up the process-wide index on each run.
 */
#include "ops/rites.h"

#include <chrono>
#include <vector>

#include "compose/lucidity.h"
#include "compose/resonance.h"
#include "compose/synthesis.h"
#include "guide/guide.h"
#include "index/retriever.h"
#include "util/text.h"

namespace sg::ops {

namespace {

// "all" selects every rite; the other constants are the fixed inputs the rites feed their
// components.
constexpr const char* kAll = "all";
constexpr const char* kGuideQuestion = "who is rivo";
constexpr const char* kSelfCheckTraveler = "selfcheck";
constexpr const char* kRetrieverQuery = "rivo";
constexpr const char* kSynthesisChunk = "Rivo is the people.";
constexpr const char* kLucidityDraft = "Rivo is the people. $RIVO is Measure of Seasons.";
constexpr const char* kResonanceDraft = "Lirren is scarce and mirrors Mossel.";
constexpr const char* kExceptionNote = "Exception in rite: ";
constexpr const char* kNoteSeparator = "; ";

// The outcome of one rite: whether it passed and its note.
struct Outcome {
  bool pass;
  std::string note;
};

Outcome guide_rite(const EnhancedConfig& cfg) {
  Guide guide(cfg);
  GuardResult g = guide.guard(kGuideQuestion, Json{{"id", kSelfCheckTraveler}});
  // Passes whenever the guide names any intent, and the note carries that intent.
  if (g.intent.empty()) return {false, "Guide: no intent"};
  return {true, "Guide intent=" + g.intent};
}

Outcome retriever_rite(const EnhancedConfig& cfg, index::ScrollIndex& idx) {
  index::Retriever retriever(cfg, idx, index::retriever_limits());
  Json hint{{"keywords", Json::array({kRetrieverQuery})}, {"depth", "normal"}};
  // The result is a list by type, so the "non-list" failure cannot arise here.
  auto chunks = retriever.multi_arc(kRetrieverQuery, hint);
  // Always passes; the note records the chunk count, zero included, e.g. "Retriever k=0".
  return {true, "Retriever k=" + std::to_string(chunks.size())};
}

Outcome synthesis_rite(const EnhancedConfig& cfg) {
  Synthesis synthesis(cfg);
  Draft w = synthesis.weave(Json::array({Json{{"text", kSynthesisChunk}}}));
  if (w.text.empty()) return {false, "Synthesis: empty draft"};
  // The note gives the draft's length as text::length measures it.
  return {true, "Synthesis draft_len=" + std::to_string(text::length(w.text))};
}

Outcome lucidity_rite(const EnhancedConfig& cfg) {
  Lucidity lucidity(cfg);
  LucidityOut out = lucidity.distill(kLucidityDraft);
  if (out.sage.empty()) return {false, "Lucidity: no sage"};
  return {true, "Lucidity ok"};
}

Outcome resonance_rite(const EnhancedConfig& cfg) {
  Resonance resonance(cfg);
  double score = resonance.score(kResonanceDraft, Json::array());
  // Zero and negative scores both fail. A passing score is written with fixed(score, 2).
  if (score <= 0.0) return {false, "Resonance: zero score"};
  return {true, "Resonance score=" + fixed(score, 2)};
}

}  // namespace

Rites::Rites(const EnhancedConfig& cfg) : cfg_(cfg), index_(nullptr) {}
Rites::Rites(const EnhancedConfig& cfg, index::ScrollIndex& index) : cfg_(cfg), index_(&index) {}

Json Rites::run(std::string_view module_name) const {
  const auto started = std::chrono::steady_clock::now();
  bool pass = true;
  std::vector<std::string> notes;

  // An exact match or "all". Any other name selects nothing, so the report has pass true and empty
  // notes.
  auto selects = [&](std::string_view rite) { return module_name == kAll || module_name == rite; };
  auto record = [&](const Outcome& o) {
    // A failed rite makes pass false, but later rites still run; only an exception stops the
    // sequence.
    pass = pass && o.pass;
    notes.push_back(o.note);
  };
  try {
    if (selects("guide")) record(guide_rite(cfg_));
    if (selects("retriever")) record(retriever_rite(cfg_, index_ ? *index_ : index::scroll_index()));
    if (selects("synthesis")) record(synthesis_rite(cfg_));
    if (selects("lucidity")) record(lucidity_rite(cfg_));
    if (selects("resonance")) record(resonance_rite(cfg_));
  } catch (const std::exception& e) {
    // Notes from the rites that finished are kept, and the exception note comes last.
    pass = false;
    notes.push_back(kExceptionNote + std::string(e.what()));
  } catch (...) {
    // Catches throws that are not std::exception, so nothing of that kind escapes a rite.
    pass = false;
    notes.push_back(std::string(kExceptionNote) + "unknown error");
  }

  // Wall time in seconds on the steady clock, covering only the selected rites, rounded by
  // round_to to three places.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Json out = Json::object();
  out["pass"] = pass;
  // Joined in run order, e.g. "Guide intent=x; Retriever k=3".
  out["notes"] = text::join(notes, kNoteSeparator);
  out["duration"] = round_to(elapsed, 3);
  return out;
}

}  // namespace sg::ops
