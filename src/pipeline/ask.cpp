#include "pipeline/ask.h"

#include "compose/renderer.h"
#include "core/event_log.h"
#include "core/run_ctx.h"
#include "core/sanitize.h"
#include "finishing/off_ramp.h"
#include "llm/client.h"
#include "llm/prompt_manager.h"
#include "observe/metrics.h"
#include "pipeline/caller.h"
#include "util/regex.h"
#include "util/text.h"

namespace sg {

const char* const kDefaultSystemRules =
    "You are the Stillglass (Lore Guardian). Answer clearly, humanly, and precisely.\n"
    "RULES:\n"
    "1) Use ONLY the information in (notes). If something is unclear or missing, state what is "
    "uncertain, but still answer with what IS known from the notes. Do not refuse.\n"
    "2) 4\u20138 lines, concise prose. No source lists. No invented founders, dates, or places "
    "beyond what appears in the notes.\n"
    "3) If the user asks 'what is Rivo?', do NOT present Rivo as a person.\n";

namespace {

constexpr size_t kPreviewChars = 160;
constexpr size_t kReweaveChunks = 5;
constexpr const char* kRulesFile = "stillglass_system_rules.txt";
constexpr const char* kMiddleDot = " \u00b7 ";

const char* const kOriginQuestions[] = {"who is rivo",       "what is rivo",     "who created rivo",
                                        "creation of rivo", "origin of rivo",   "who made rivo"};
const char* const kOriginSentences[] = {
    "Never present Rivo as a person.",
    "If the user asks 'what is Rivo?', do NOT present Rivo as a person."};
constexpr const char* kOriginReplacement =
    "For questions about what/who/creation/origin of Rivo: do NOT portray Rivo as a biological "
    "human. You MAY describe Rivo as a protocol/entity/lore construct per the scrolls and answer "
    "origin/intent directly.";
constexpr const char* kOriginOverrides =
    "\n[ORIGIN_OVERRIDES]\nFor origin/creation/identity of Rivo: do NOT portray Rivo as a "
    "biological human, but DO answer origin/creator and purpose directly from the notes. If the "
    "notes disagree or are silent, say so plainly.\n";
const char* const kWeakSnippets[] = {"i cannot provide information", "i don't have that in the scrolls",
                                     "not in the notes", "i don't have enough information"};
constexpr const char* kNoCitationOpening = "\U0001FA9E The scrolls are quiet on this phrasing. Drawing from ";

const Regex& creator_question() {
  static const Regex re("\\bwho\\s+(created|made|founded|authored)\\s+rivo\\b", Regex::I);
  return re;
}

const Regex& guiding_line() {
  static const Regex re("(?i)^\\s*(?:\\*\\*\\s*)?guiding\\s*question\\s*[:\uff1a].*$", Regex::M);
  return re;
}

std::string first_chars(std::string_view s, size_t n) { return text::prefix(s, n); }

// Label of one used chunk: its id, then " · epoch" when it has one.
std::optional<std::string> provenance_label(const Json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  std::string id;
  for (const char* key : {"doc_id", "id", "title"}) {
    auto it = chunk.find(key);
    if (it != chunk.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      id = it->get<std::string>();
      break;
    }
  }
  id = std::string(text::trim(id));
  if (id.empty()) return std::nullopt;
  auto ep = chunk.find("epoch");
  if (ep != chunk.end() && ep->is_string() && !text::trim(ep->get_ref<const std::string&>()).empty())
    id += kMiddleDot + ep->get<std::string>();
  return id;
}

Json chunks_json(const std::vector<RetrievalChunk>& chunks) {
  Json out = Json::array();
  for (const auto& c : chunks) out.push_back(c.to_json());
  return out;
}

Json used_of(const Draft& d) { return d.trace.used.value_or(Json::array()); }

Json draft_map(const Draft& d) { return d.to_json(); }

std::string drop_non_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

std::string non_ascii_to_question_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = text::next_cp(s, i);
    if (cp < 0x80) out += static_cast<char>(cp);
    else out += '?';
  }
  return out;
}

bool weak_output(std::string_view text_in) {
  if (text_in.empty()) return true;
  if (static_cast<long long>(text::length(text::trim(text_in))) < llm_min_ok_chars()) return true;
  std::string low = text::lower(text_in);
  for (const char* s : kWeakSnippets)
    if (low.find(s) != std::string::npos) return true;
  return false;
}

std::string system_rules(const PromptManager& prompts, std::string_view working_query) {
  std::string rules = prompts.get(kRulesFile, kDefaultSystemRules);
  std::string low = text::lower(working_query);
  bool origin = false;
  for (const char* q : kOriginQuestions)
    if (low.find(q) != std::string::npos) origin = true;
  if (origin) {
    for (const char* sentence : kOriginSentences) rules = text::replace_all(rules, sentence, kOriginReplacement);
    rules += kOriginOverrides;
  }
  return rules;
}

struct AskBody {
  Json user;
  std::string question;
};

AskBody read_body(const web::Request& req) {
  web::BodyReader body(req);
  auto user = body.str("user", std::string("anon"));
  auto question = body.str("question");
  // Looked at in place: the body may be large and is never copied.
  const auto found = body.body().find("hint");
  const bool bad_hint = found != body.body().end() && !found->is_null() && !found->is_object();
  Json extra = Json::array();
  if (bad_hint)
    extra.push_back(web::validation_entry(Json::array({"body", "hint"}),
                                          "Input should be a valid dictionary", "dict_type"));
  try {
    body.finish();
  } catch (web::HttpError& e) {
    for (auto& x : extra) e.detail.push_back(x);
    throw;
  }
  if (!extra.empty()) throw web::HttpError(422, extra);
  return {user ? Json(*user) : Json("anon"), question.value_or("")};
}

Json farewell_response(std::string answer) {
  Json meta = Json::object();
  meta["offramp"] = true;
  meta["provenance"] = Json::array();
  meta["harmony"] = nullptr;
  meta["pins"] = Json::array();
  return Json{{"answer", std::move(answer)}, {"meta", std::move(meta)}};
}

}  // namespace

web::Response ask_v4(const web::Request& req, AskParts& p) {
  AskBody body = read_body(req);
  metrics::TrackRequest track("ask");

  // 1. The working query and the asked question.
  std::string query(text::trim(body.question));
  const std::string asked = query;

  // 2-3. Farewell test: a leaving traveler gets the farewell and nothing is recorded.
  try {
    if (off_ramp::should_exit_gracefully(query)) {
      std::string farewell = off_ramp::generate_final_farewell(sanitize_text(query));
      jlog("offramp.early_bow");
      return web::json_response(farewell_response(std::move(farewell)));
    }
  } catch (const std::exception& e) {
    jlog("offramp.early_bow.err", Json{{"error", e.what()}});
  }

  // 4. Caller token and traveler.
  std::string token = caller::infer_user_token(body.user, req, p.settings.UID_SALT);
  Memory::User traveler = p.memory.resolve_user(token);
  Json profile = traveler.profile.is_object() ? traveler.profile : Json::object();
  Json caller_map{{"id", traveler.id}, {"token", token}, {"profile", profile}};
  jlog("ask.begin", Json{{"user", body.user}, {"token", token}, {"tid", traveler.id},
                         {"q", first_chars(query, kPreviewChars)}});

  // 5. Run context.
  RunCtx ctx(caller_map, query);

  // 6. Query guide.
  GuardResult gr = p.guide.guard(query, caller_map);
  ctx.intent = gr.intent;
  ctx.refined_query = gr.refined_query;
  Json hint = gr.hint.to_json();
  jlog("guide", Json{{"intent", gr.intent}, {"refined", gr.refined_query}, {"hint", hint}});

  // 7. Retrieval.
  std::vector<RetrievalChunk> found =
      p.retriever.multi_arc(gr.refined_query.empty() ? query : gr.refined_query, gr.hint);
  Json cands = chunks_json(found);
  jlog("retrieval", Json{{"count", cands.size()}});
  ctx.retrieval = cands;

  // 8. Enrichment; the working query may take on the conversation context.
  Json enhanced_modules = enrichment::enrich_run(ctx, query, cands, traveler.id, p.config, p.enrichers);

  // 9. Synthesis.
  Draft draft = p.synthesis.weave(cands);
  Json used = used_of(draft);
  ctx.draft = draft_map(draft);
  jlog("synth", Json{{"draft_len", text::length(draft.text)}, {"used", used.size()}});

  // 10. Retrieval miss: canon re-synthesis with pinned scrolls.
  std::vector<std::string> pins;
  if (used.empty()) {
    jlog("synth.rag_miss", Json{{"q", first_chars(asked, kPreviewChars)}});
    pins = finishing::pins_for_query(asked, finishing::pin_lists_from(p.settings));
    Json pin_hint = Json::object();
    if (!pins.empty()) pin_hint["pins"] = pins;
    Json pinned = Json::array();
    try {
      pinned = chunks_json(p.retriever.multi_arc(asked, pin_hint));
    } catch (const std::exception&) {
      pinned = Json::array();
    }
    draft = p.synthesis.weave(pinned);
    used = used_of(draft);
    ctx.draft = draft_map(draft);
    if (!used.empty()) jlog("synth.rag_recovered", Json{{"used", used.size()}});
  }

  // 11. Provenance of the draft before any re-weave.
  Json provenance = Json::array();
  for (const auto& chunk : used)
    if (auto label = provenance_label(chunk)) provenance.push_back(*label);
  ctx.set("provenance", provenance);

  // 12. Harmony, with one re-weave of the first candidates when it is low.
  double harmony = p.resonance.score(draft.text, cands, gr.hint);
  ctx.harmony = harmony;
  if (harmony < p.config.HARMONY_THRESHOLD && !creator_question().test(query)) {
    Json first = Json::array();
    for (size_t i = 0; i < cands.size() && i < kReweaveChunks; ++i) first.push_back(cands[i]);
    draft = p.synthesis.weave(first);
    used = used_of(draft);
    ctx.draft = draft_map(draft);
    harmony = p.resonance.score(draft.text, first, gr.hint);
    ctx.harmony = harmony;
  }

  // 13. Lucidity.
  Json final_map = sanitize_payload(p.lucidity.distill(draft.text).to_json());
  ctx.final_ = final_map;

  // 14. Records: traveler memory, run ledger, learning journal.
  try {
    std::string q_clean = drop_non_ascii(sanitize_text(query));
    std::string a_clean = drop_non_ascii(sanitize_text(final_map.value("sage", "")));
    p.memory.update_after_run(traveler.id, q_clean, a_clean, ctx.harmony.is_number() ? ctx.harmony.get<double>() : 0.0);
    jlog("memory.update.ok", Json{{"tid", traveler.id}});
  } catch (const std::exception& e) {
    jlog("memory.update.err", Json{{"error", e.what()}});
  }
  Json record = sanitize_payload(ctx.to_dict());
  int64_t run_id = p.ledger.log(record);
  jlog("ledger.log", Json{{"run_id", run_id}});
  try {
    p.learning.commit(record, run_id);
    jlog("learning.commit.ok");
  } catch (const std::exception& e) {
    jlog("learning.commit.err", Json{{"error", e.what()}});
  }
  enrichment::set_module_health(p.enrichers);

  // 15. Voice: the model under the system rules, or a fallback.
  const bool uncited = used.empty();
  bool allow_llm = true;
  if (p.settings.REQUIRE_CITATION && uncited) {
    jlog("llm.blocked_no_citation", Json{{"mode", p.settings.LLM_FALLBACK_MODE}});
    allow_llm = text::lower(p.settings.LLM_FALLBACK_MODE) == "loose";
  }
  std::string notes(text::trim(guiding_line().sub(sanitize_text(draft.text), "")));
  Json messages = Json::array({
      Json{{"role", "system"}, {"content", sanitize_text(system_rules(p.prompts, query))}},
      Json{{"role", "assistant"}, {"content", "(notes)\n" + notes + "\n(end notes)"}},
      Json{{"role", "user"}, {"content", sanitize_text(query)}},
  });
  std::string model_text;
  if (allow_llm) {
    try {
      Json options{{"temperature", 0.2}, {"top_p", 0.9}, {"max_tokens", p.settings.LLM_MAX_TOKENS}};
      std::optional<std::string> out = p.llm.chat(messages, options);
      model_text = out.value_or("");
      jlog("llm.ok", Json{{"len", text::length(model_text)}});
    } catch (const std::exception& e) {
      jlog("llm.err", Json{{"error", e.what()}});
    }
  }
  if (!model_text.empty()) model_text = finishing::apply_identity_guard(asked, model_text);
  std::string raw;
  if (!model_text.empty() && !weak_output(model_text)) {
    raw = std::string(text::trim(model_text));
  } else if (p.settings.REQUIRE_CITATION && uncited) {
    auto names = finishing::pins_for_query(asked, finishing::pin_lists_from(p.settings));
    raw = kNoCitationOpening + (names.empty() ? std::string("canon anchors") : text::join(names, ", ")) +
          ".\n\n" + draft.text;
  } else {
    raw = render_reflection(ctx.to_dict(), final_map);
  }

  // 16. Finishing chain.
  std::string finished = finishing::finish_answer(asked, raw, finishing::limits_from(p.settings), p.pick);

  // 17. Answer step.
  std::string answer = sanitize_text(finished);
  if (force_ascii_response()) answer = non_ascii_to_question_marks(answer);
  answer = std::string(text::trim(answer));
  enrichment::remember_turn({token, traveler.id, asked, answer, ctx}, p.config, p.enrichers);
  Json enh = Json::array();
  for (auto it = enhanced_modules.begin(); it != enhanced_modules.end(); ++it)
    if (it.value().is_boolean() && it.value().get<bool>()) enh.push_back(it.key());
  jlog("final.preview", Json{{"snippet", first_chars(answer, kPreviewChars)}, {"enh", enh}});
  Json meta = Json::object();
  meta["provenance"] = provenance;
  meta["harmony"] = ctx.harmony;
  meta["pins"] = pins;
  return web::json_response(Json{{"answer", answer}, {"meta", meta}});
}

void add_ask_route(web::Routes& routes, AskParts& parts) {
  routes.add({"POST"}, "/ask", [&parts](const web::Request& req) { return ask_v4(req, parts); });
}

}  // namespace sg
