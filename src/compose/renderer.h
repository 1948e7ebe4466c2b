// Reflection renderer: turns the distilled answer into the fallback answer text — a header
// naming the first retrieved scroll, three to six short body lines, an optional guiding
// question and the closing mantra — in English or Chinese.
#pragma once
#include <string>

#include "core/run_ctx.h"
#include "util/json.h"

namespace sg {

// `ctx` is the run context's map form (only user.profile.language_pref, query and retrieval
// are read); `lucidity_out` the distilled answer map (sage, novice, guiding_question). Keys
// that are missing or of another type count as empty; never throws.
std::string render_reflection(const Json& ctx, const Json& lucidity_out);
std::string render_reflection(const Json& ctx, const LucidityOut& lucidity_out);
// The same, read from the run context itself rather than a copy of its map form.
std::string render_reflection(const RunCtx& ctx, const Json& lucidity_out);

}  // namespace sg
