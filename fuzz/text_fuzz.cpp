// The query guide and every text stage on arbitrary bytes (valid UTF-8 or not): the question
// goes through the guide, the finishing chain and the off-ramp; the input also serves as the
// text of retrieved chunks for synthesis, resonance, lucidity and the renderer.
#include <cstdint>
#include <string>
#include <string_view>

#include "compose/lucidity.h"
#include "compose/renderer.h"
#include "compose/resonance.h"
#include "compose/synthesis.h"
#include "core/sanitize.h"
#include "finishing/finishing.h"
#include "pipeline/off_ramp.h"
#include "guide/guide.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A line feed splits the question from the chunk texts; a form feed separates chunks.
  size_t cut = in.find('\n');
  std::string_view question = in.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? in : in.substr(cut + 1);

  static const sg::Guide guide;
  static const sg::Synthesis synthesis{sg::EnhancedConfig{}};
  static const sg::Resonance resonance{sg::EnhancedConfig{}};
  static const sg::Lucidity lucidity{sg::EnhancedConfig{}};
  const sg::finishing::Pick first = [](size_t) { return size_t{0}; };

  sg::GuardResult guard = guide.guard(question);
  (void)sg::off_ramp::get_exit_score(question);
  (void)sg::off_ramp::generate_final_farewell(question);

  sg::Json chunks = sg::Json::array();
  size_t pos = 0, n = 0;
  while (pos <= rest.size() && n < 8) {
    size_t ff = rest.find('\f', pos);
    std::string_view text = rest.substr(pos, ff == std::string_view::npos ? std::string_view::npos : ff - pos);
    chunks.push_back({{"doc_id", "RIVO_L0" + std::to_string(n) + ".md"},
                      {"text", std::string(text)},
                      {"epoch", std::string(text.substr(0, 8))},
                      {"score", 0.5}});
    ++n;
    if (ff == std::string_view::npos) break;
    pos = ff + 1;
  }

  sg::Draft draft = synthesis.weave(chunks);
  (void)resonance.score(draft.text, chunks, guard.hint);
  (void)resonance.score(rest, chunks, guard.hint, "story");
  sg::LucidityOut out = lucidity.distill(draft.text);
  (void)lucidity.distill(rest);
  sg::Json ctx = {{"query", std::string(question)}, {"retrieval", chunks},
                  {"user", {{"profile", {{"language_pref", n % 2 ? "zh" : "en"}}}}}};
  (void)sg::render_reflection(ctx, out);

  sg::finishing::Limits limits{static_cast<long long>(size % 4), static_cast<long long>(size % 300)};
  (void)sg::finishing::finish_answer(question, rest, limits, first);
  (void)sg::finishing::finish_answer(question, out.sage, {}, first);
  (void)sg::sanitize_text(rest);
  return 0;
}
