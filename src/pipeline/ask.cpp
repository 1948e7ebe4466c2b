#include "pipeline/ask.h"

#include <utility>  // before Asio, which uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "compose/renderer.h"
#include "core/event_log.h"
#include "core/run_ctx.h"
#include "core/sanitize.h"
#include "enrich/conversation_weaver.h"
#include "index/scroll_sources.h"
#include "llm/client_async.h"
#include "llm/prompt_manager.h"
#include "net/loop.h"
#include "observe/metrics.h"
#include "pipeline/ask_body.h"
#include "pipeline/caller.h"
#include "pipeline/off_ramp.h"
#include "pipeline/prompt_thread.h"
#include "records/traveler_keys.h"
#include "safeguards/safeguards.h"
#include "security/ask_limiter.h"
#include "util/pool.h"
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

const char* const kAnswerIdHeader = "X-Answer-Id";
const char* const kFeedbackTokenHeader = "X-Feedback-Token";

namespace {

constexpr size_t kPreviewChars = 160;
constexpr size_t kReweaveChunks = 5;
constexpr const char* kRulesFile = "stillglass_system_rules.txt";
constexpr const char* kMiddleDot = " \u00b7 ";
constexpr const char* kInsightErrEvent = "insight.record.err";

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

// The document id a chunk cites, trimmed; empty when it names none.
std::string chunk_id(const Json& chunk) {
  if (!chunk.is_object()) return "";
  for (const char* key : {"doc_id", "id", "title"}) {
    auto it = chunk.find(key);
    if (it != chunk.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return std::string(text::trim(it->get_ref<const std::string&>()));
  }
  return "";
}

// Label of one used chunk: its id, then " · epoch" when it has one.
std::optional<std::string> provenance_label(const Json& chunk) {
  std::string id = chunk_id(chunk);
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

Json farewell_response(std::string answer) {
  Json meta = Json::object();
  meta["offramp"] = true;
  meta["provenance"] = Json::array();
  meta["harmony"] = nullptr;
  meta["pins"] = Json::array();
  return Json{{"answer", std::move(answer)}, {"meta", std::move(meta)}};
}


// The working values of one ask, beside its run context; each stage reads and fills these.
struct Turn {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Json user;                 // the request's `user` field, unchanged
  std::string query;         // the working query
  std::string asked;         // the asked question, never replaced
  std::string token;
  std::string conversation_id;   // the caller's secret; never stored or logged
  std::string conversation_key;  // empty when the ask names no conversation
  Memory::User traveler;
  Json caller;               // id, token, profile
  std::optional<RunCtx> ctx;
  GuardResult guide;
  Json enhanced_modules = Json::object();
  SharedHistory thread;      // the conversation's turns as the conversation stage read them
  Draft draft;
  Json used = Json::array();
  std::vector<std::string> pins;
  Json provenance = Json::array();
  std::vector<std::string> cited;  // the document ids behind `provenance`, in its order
  std::optional<std::vector<index::ScrollSource>> sources;  // `cited` as scroll names, once read
  bool missed = false;       // retrieval found nothing and the recovery ran
  bool dry_run = false;      // a keeper's try: the stages that keep state are left out
  std::vector<index::RankedCandidate>* ranking = nullptr;  // filled by retrieval when set
  std::string answer_id;     // empty unless the run and its insight row were written
  Json final_map;
  // The voice.
  bool uncited = false;
  bool allow_llm = true;
  bool model_called = false;
  Json messages;
  std::string model_text;

  // The retrieved chunks live in the run context alone: they are large, and nothing after
  // retrieval replaces them.
  const Json& cands() const { return ctx->retrieval; }
};

// 2-3. The farewell, when the traveler is leaving; nothing is resolved or recorded then.
std::optional<web::Response> farewell(const std::string& query) {
  try {
    if (off_ramp::should_exit_gracefully(query)) {
      std::string text = off_ramp::generate_final_farewell(sanitize_text(query));
      jlog("offramp.early_bow");
      return web::json_response(farewell_response(std::move(text)));
    }
  } catch (const std::exception& e) {
    jlog("offramp.early_bow.err", Json{{"error", e.what()}});
  }
  return std::nullopt;
}

// 4. Caller token and traveler.
void identify_caller(Turn& t, const web::Request& req, const AskParts& p) {
  t.token = caller::infer_user_token(t.user, req, p.settings.UID_SALT);
  t.traveler = traveler_keys::for_ask(p.memory, t.token);
  Json profile = t.traveler.profile.is_object() ? t.traveler.profile : Json::object();
  t.caller = Json{{"id", t.traveler.id}, {"token", t.token}, {"profile", profile}};
  if (!t.conversation_id.empty()) t.conversation_key = conversation_key(t.traveler.id, t.conversation_id);
  jlog("ask.begin", Json{{"user", t.user}, {"token", t.token}, {"tid", t.traveler.id},
                         {"q", first_chars(t.query, kPreviewChars)}});
}

// 6. Query guide.
void consult_guide(Turn& t, const AskParts& p) {
  t.guide = p.guide.guard(t.query, t.caller);
  t.ctx->intent = t.guide.intent;
  t.ctx->refined_query = t.guide.refined_query;
  jlog("guide", Json{{"intent", t.guide.intent}, {"refined", t.guide.refined_query}, {"hint", t.guide.hint.to_json()}});
}

// 7. Retrieval.
void retrieve(Turn& t, const AskParts& p) {
  const std::string& q = t.guide.refined_query.empty() ? t.query : t.guide.refined_query;
  t.ctx->retrieval = chunks_json(p.retriever.multi_arc(q, t.guide.hint, t.ranking));
  jlog("retrieval", Json{{"count", t.cands().size()}});
}

// 8. Enrichment (pipeline/enrichment.h); the working query may take on the conversation context.
// A dry run names no conversation, so enrichment could change nothing it shows, while its
// breakers would count its calls.
void enrich_context(Turn& t, const AskParts& p) {
  if (t.dry_run) return;
  t.enhanced_modules =
      enrichment::enrich_run(*t.ctx, t.query, t.cands(), t.conversation_key, p.config, p.enrichers, &t.thread);
}

void take_draft(Turn& t, Draft draft) {
  t.draft = std::move(draft);
  t.used = used_of(t.draft);
  t.ctx->draft = draft_map(t.draft);
}

// 9. Synthesis.
void weave_draft(Turn& t, const AskParts& p) {
  take_draft(t, p.synthesis.weave(t.cands()));
  jlog("synth", Json{{"draft_len", text::length(t.draft.text)}, {"used", t.used.size()}});
}

// 10. Retrieval miss: canon re-synthesis with the scrolls pinned for the asked question.
void recover_from_miss(Turn& t, const AskParts& p) {
  if (!t.used.empty()) return;
  t.missed = true;
  jlog("synth.rag_miss", Json{{"q", first_chars(t.asked, kPreviewChars)}});
  t.pins = finishing::pins_for_query(t.asked, finishing::pin_lists_from(p.settings));
  Json pin_hint = Json::object();
  if (!t.pins.empty()) pin_hint["pins"] = t.pins;
  Json pinned = Json::array();
  try {
    pinned = chunks_json(p.retriever.multi_arc(t.asked, pin_hint));
  } catch (const std::exception&) {
    pinned = Json::array();
  }
  take_draft(t, p.synthesis.weave(pinned));
  if (!t.used.empty()) jlog("synth.rag_recovered", Json{{"used", t.used.size()}});
}

// 11. Provenance of the draft before any re-weave.
void take_provenance(Turn& t) {
  for (const auto& chunk : t.used) {
    if (auto label = provenance_label(chunk)) t.provenance.push_back(*label);
    if (std::string id = chunk_id(chunk); !id.empty()) t.cited.push_back(std::move(id));
  }
  t.ctx->set("provenance", t.provenance);
}

// 12. Harmony, with one re-weave of the first candidates when it is low.
void check_harmony(Turn& t, const AskParts& p) {
  double harmony = p.resonance.score(t.draft.text, t.cands(), t.guide.hint);
  t.ctx->harmony = harmony;
  if (harmony >= p.config.HARMONY_THRESHOLD || creator_question().test(t.query)) return;
  Json first = Json::array();
  for (size_t i = 0; i < t.cands().size() && i < kReweaveChunks; ++i) first.push_back(t.cands()[i]);
  take_draft(t, p.synthesis.weave(first));
  t.ctx->harmony = p.resonance.score(t.draft.text, first, t.guide.hint);
}

// 6-12: from the question to the harmony of its draft. A keeper's try runs these alone.
void weigh(Turn& t, const AskParts& p) {
  consult_guide(t, p);      // 6
  retrieve(t, p);           // 7
  enrich_context(t, p);     // 8
  weave_draft(t, p);        // 9
  recover_from_miss(t, p);  // 10
  take_provenance(t);       // 11
  check_harmony(t, p);      // 12
}

// 13. Lucidity.
void distill(Turn& t, const AskParts& p) {
  t.final_map = sanitize_payload(p.lucidity.distill(t.draft.text).to_json());
  t.ctx->final_ = t.final_map;
}

// 14. Records: traveler memory, run ledger, learning journal.
void record_run(Turn& t, AskParts& p) {
  try {
    std::string q_clean = drop_non_ascii(sanitize_text(t.query));
    std::string a_clean = drop_non_ascii(sanitize_text(t.final_map.value("sage", "")));
    double score = t.ctx->harmony.is_number() ? t.ctx->harmony.get<double>() : 0.0;
    p.memory.update_after_run(t.traveler.id, q_clean, a_clean, score);
    jlog("memory.update.ok", Json{{"tid", t.traveler.id}});
  } catch (const std::exception& e) {
    jlog("memory.update.err", Json{{"error", e.what()}});
  }
  Json record = sanitize_payload(t.ctx->to_dict());
  int64_t run_id = p.ledger.log(record);
  jlog("ledger.log", Json{{"run_id", run_id}});
  try {
    p.learning.commit(record, run_id);
    jlog("learning.commit.ok");
  } catch (const std::exception& e) {
    jlog("learning.commit.err", Json{{"error", e.what()}});
  }
  enrichment::set_module_health(p.enrichers);
}

const std::vector<index::ScrollSource>& cited_sources(Turn& t, const AskParts& p) {
  if (!t.sources) t.sources = index::scroll_sources(p.retriever.index(), t.cited);
  return *t.sources;
}

// Retrieval answered with its echo of the question alone: synthesis may weave that echo into a
// draft (so the recovery never runs), yet no scroll stood behind the answer.
bool found_no_scroll(const Turn& t) {
  for (const Json& chunk : t.cands())
    if (chunk.value("doc_id", std::string()) != index::kEchoDocId) return false;
  return true;
}

// 14b. What the ask leaves for the lore keepers, under a fresh answer id. A failure costs the
// answer its id, never the answer.
void record_insight(Turn& t, const AskParts& p) {
  if (!p.insights) return;
  try {
    AskInsight row;
    row.answer_id = p.insights->new_answer_id();
    row.user_id = t.traveler.id;
    row.question = safeguards::privacy_filter().sanitize_text(t.asked);
    const double harmony = t.ctx->harmony.is_number() ? t.ctx->harmony.get<double>() : 0.0;
    row.harmony = harmony;
    if (t.missed || found_no_scroll(t)) row.reasons |= kReasonMiss;
    if (harmony < p.config.HARMONY_THRESHOLD) row.reasons |= kReasonLowHarmony;
    // Names from the ids alone: an index look-up per ask would cost more than the row itself.
    for (const auto& id : t.cited) {
      if (id == index::kEchoDocId) continue;
      std::string name = index::scroll_name(id);
      if (!name.empty() && std::find(row.scrolls.begin(), row.scrolls.end(), name) == row.scrolls.end())
        row.scrolls.push_back(std::move(name));
    }
    p.insights->record_ask(row);
    t.answer_id = std::move(row.answer_id);
  } catch (const std::exception& e) {
    jlog(kInsightErrEvent, Json{{"error", e.what()}});
  }
}

// The model hears the conversation so far between its notes and the question; roles then
// alternate after the system message, as strict chat templates require.
Json thread_of(const Turn& t, const AskParts& p) {
  if (!t.thread) return Json::array();
  return prompt_thread(t.thread->turns, {p.config.CONVERSATION_PROMPT_TURNS, p.config.CONVERSATION_PROMPT_CHARS});
}

// 15a. Citation gating: whether the model may speak to an uncited draft.
void gate_model(Turn& t, const AskParts& p) {
  t.uncited = t.used.empty();
  if (p.settings.REQUIRE_CITATION && t.uncited) {
    jlog("llm.blocked_no_citation", Json{{"mode", p.settings.LLM_FALLBACK_MODE}});
    t.allow_llm = text::lower(p.settings.LLM_FALLBACK_MODE) == "loose";
  }
}

// 15a. The messages for the model.
void prepare_voice(Turn& t, const AskParts& p) {
  gate_model(t, p);
  std::string notes(text::trim(guiding_line().sub(sanitize_text(t.draft.text), "")));
  t.messages = Json::array({
      Json{{"role", "system"}, {"content", sanitize_text(system_rules(p.prompts, t.query))}},
      Json{{"role", "assistant"}, {"content", "(notes)\n" + notes + "\n(end notes)"}},
  });
  if (t.allow_llm)
    for (Json& turn : thread_of(t, p)) t.messages.push_back(std::move(turn));
  t.messages.push_back(Json{{"role", "user"}, {"content", sanitize_text(t.query)}});
}

bool gone(const AskSink* sink) { return sink && sink->cancel && sink->cancel->cancelled(); }

// 15b. The model, waited for without holding a thread; streamed through the sink when there
// is one.
boost::asio::awaitable<void> ask_model(Turn& t, const AskParts& p, const AskSink* sink) {
  if (!t.allow_llm || gone(sink)) co_return;
  t.model_called = true;
  try {
    Json options{{"temperature", 0.2}, {"top_p", 0.9}, {"max_tokens", p.settings.LLM_MAX_TOKENS}};
    std::optional<std::string> out;
    if (sink && sink->delta) {
      bool first = true;
      ChatStream stream{[&](std::string_view piece) {
                          if (std::exchange(first, false))
                            metrics::ask_first_delta_seconds().plain().observe(
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - t.started).count());
                          sink->delta(piece);
                        },
                        sink->cancel};
      out = co_await p.llm.async_chat_stream(std::move(t.messages), std::move(options), stream);
    } else {
      // Named, not a conditional inside the co_await: GCC 12 destroys such a temporary twice.
      std::shared_ptr<net::Cancel> cancel = sink ? sink->cancel : nullptr;
      out = co_await p.llm.async_chat(std::move(t.messages), std::move(options), std::move(cancel));
    }
    t.model_text = out.value_or("");
    jlog("llm.ok", Json{{"len", text::length(t.model_text)}});
  } catch (const std::exception& e) {
    jlog("llm.err", Json{{"error", e.what()}});
  }
}

// 15c. The raw answer: the model's text when it is good enough, else a fallback.
std::string voiced_text(Turn& t, const AskParts& p) {
  if (!t.model_text.empty()) t.model_text = finishing::apply_identity_guard(t.asked, t.model_text);
  if (!t.model_text.empty() && !weak_output(t.model_text)) return std::string(text::trim(t.model_text));
  if (p.settings.REQUIRE_CITATION && t.uncited) {
    auto names = finishing::pins_for_query(t.asked, finishing::pin_lists_from(p.settings));
    return kNoCitationOpening + (names.empty() ? std::string("canon anchors") : text::join(names, ", ")) +
           ".\n\n" + t.draft.text;
  }
  if (t.model_called && p.llm.enabled() && !t.answer_id.empty()) {
    try {
      p.insights->add_reason(t.answer_id, kReasonModelFailed);
    } catch (const std::exception& e) {
      jlog(kInsightErrEvent, Json{{"error", e.what()}});
    }
  }
  return render_reflection(*t.ctx, t.final_map);
}

// 15. Voice: the model under the system rules, or a fallback; the raw answer text. Only the
// wait for the model happens on the loop.
boost::asio::awaitable<std::string> voice(Turn& t, const AskParts& p, const AskSink* sink) {
  co_await net::on_pool(worker_pool(), [&] {
    prepare_voice(t, p);
    return true;
  });
  co_await ask_model(t, p, sink);
  co_return co_await net::on_pool(worker_pool(), [&] { return voiced_text(t, p); });
}

// 17a. The final answer text.
std::string final_text(const std::string& finished) {
  std::string text_out = sanitize_text(finished);
  if (force_ascii_response()) text_out = non_ascii_to_question_marks(text_out);
  return std::string(text::trim(text_out));
}

// 17b. The turn joins its conversation's history, before the final preview.
void remember_turn(const Turn& t, const std::string& text_out, const AskParts& p) {
  enrichment::remember_turn({t.conversation_key, t.traveler.id, t.asked, text_out, *t.ctx}, p.config, p.enrichers);
}

// What an answer tells besides its text.
Json answer_meta(const Turn& t) {
  Json meta = Json::object();
  meta["provenance"] = t.provenance;
  meta["harmony"] = t.ctx->harmony;
  meta["pins"] = t.pins;
  return meta;
}

// The meta event of a stream: the answer's meta and the cited scrolls by name and title, for
// pages that must not show document ids.
Json stream_meta(Turn& t, const AskParts& p) {
  Json meta = answer_meta(t);
  meta["sources"] = index::sources_json(cited_sources(t, p));
  if (!t.answer_id.empty()) {
    meta["answer_id"] = t.answer_id;
    meta["feedback_token"] = p.insights->token_for(t.answer_id);
  }
  return meta;
}

// 17c. Answer step.
web::Response answer(const Turn& t, const std::string& text_out, const AskParts& p) {
  Json enh = Json::array();
  for (auto it = t.enhanced_modules.begin(); it != t.enhanced_modules.end(); ++it)
    if (it.value().is_boolean() && it.value().get<bool>()) enh.push_back(it.key());
  jlog("final.preview", Json{{"snippet", first_chars(text_out, kPreviewChars)}, {"enh", enh}});
  web::Response r = web::json_response(Json{{"answer", text_out}, {"meta", answer_meta(t)}});
  if (!t.answer_id.empty()) {
    r.headers.emplace_back(kAnswerIdHeader, t.answer_id);
    r.headers.emplace_back(kFeedbackTokenHeader, p.insights->token_for(t.answer_id));
  }
  return r;
}

constexpr const char* kStreamCancelledEvent = "ask.stream.cancelled";
constexpr const char* kCancelledEvent = "ask.cancelled";

// The caller of the ask has gone: what ran stays recorded, the rest is not done.
web::Response abandoned(const Turn& t, const AskSink& sink) {
  jlog(sink.delta ? kStreamCancelledEvent : kCancelledEvent, Json{{"tid", t.traveler.id}});
  return web::Response{};
}

}  // namespace

boost::asio::awaitable<web::Response> ask_v4(std::shared_ptr<const web::Request> req, AskParts& p,
                                             const AskSink* sink) {
  AskBody body = read_ask_body(*req, p.settings.MAX_QUESTION_CHARS);
  co_return co_await run_ask(std::move(req), std::move(body), p, sink);
}

boost::asio::awaitable<web::Response> run_ask(std::shared_ptr<const web::Request> req, AskBody body, AskParts& p,
                                              const AskSink* sink) {
  metrics::TrackRequest track("ask");
  Turn t;
  t.user = std::move(body.user);
  t.conversation_id = std::move(body.conversation_id);
  t.query = std::string(text::trim(body.question));  // 1. the working query and the asked question
  t.asked = t.query;
  if (auto bye = farewell(t.query)) co_return std::move(*bye);  // 2-3, on the loop

  // The blocking stages run on the shared worker pool, never on the loop or a handler thread.
  co_await net::on_pool(worker_pool(), [&] {
    identify_caller(t, *req, p);      // 4
    t.ctx.emplace(t.caller, t.query);  // 5
    weigh(t, p);                      // 6-12
    distill(t, p);                    // 13
    record_run(t, p);                 // 14
    record_insight(t, p);             // 14b
    return true;
  });
  if (sink && sink->meta) sink->meta(co_await net::on_pool(worker_pool(), [&] { return stream_meta(t, p); }));
  std::string raw = co_await voice(t, p, sink);  // 15
  if (gone(sink)) co_return abandoned(t, *sink);
  co_return co_await net::on_pool(worker_pool(), [&] {
    std::string finished = finishing::finish_answer(t.asked, raw, finishing::limits_from(p.settings), p.pick);  // 16
    std::string text_out = final_text(finished);  // 17
    if (gone(sink)) return abandoned(t, *sink);
    remember_turn(t, text_out, p);
    return answer(t, text_out, p);
  });
}

Json try_question(std::string_view question, const AskParts& p) {
  Turn t;
  t.dry_run = true;
  t.query = std::string(text::trim(question));
  t.asked = t.query;
  std::vector<index::RankedCandidate> ranking;
  t.ranking = &ranking;
  // No traveler is resolved: resolving one creates it. The guide reads no caller.
  t.caller = Json{{"id", ""}, {"token", ""}, {"profile", Json::object()}};
  t.ctx.emplace(t.caller, t.query);
  weigh(t, p);       // 6-12
  gate_model(t, p);  // 15a
  std::unordered_set<std::string_view> cited(t.cited.begin(), t.cited.end());
  Json candidates = Json::array();
  for (const auto& c : ranking)
    candidates.push_back(Json{{"name", index::scroll_name(c.id)},
                              {"title", c.title},
                              {"series", c.series},
                              {"fts_score", c.fts_score ? Json(*c.fts_score) : Json(nullptr)},
                              {"score", c.score},
                              {"used", cited.count(c.id) > 0}});
  return Json{{"intent", t.guide.intent},
              {"refined_query", t.guide.refined_query},
              {"candidates", std::move(candidates)},
              {"used", index::sources_json(cited_sources(t, p))},
              {"harmony", t.ctx->harmony},
              {"model_allowed", t.allow_llm && p.llm.enabled()}};
}

void ask_route(const web::Request& req, web::Respond respond, AskParts& parts) {
  if (auto refused = security::limit_ask(req)) {
    respond(std::move(*refused));
    return;
  }
  auto sink = std::make_shared<AskSink>();
  sink->cancel = std::make_shared<net::Cancel>();
  // Runs on the server's loop, which is the request loop the ask and its model call run on.
  if (req.client_gone) req.client_gone->on_gone([cancel = sink->cancel] { cancel->cancel(); });
  boost::asio::co_spawn(net::request_loop(), ask_v4(std::make_shared<const web::Request>(req), parts, sink.get()),
                        [respond = std::move(respond), sink](std::exception_ptr e, web::Response r) {
                          respond(e ? web::error_response(e) : std::move(r));
                        });
}

void add_ask_route(web::Routes& routes, AskParts& parts) {
  routes.add_async({"POST"}, "/ask", [&parts](const web::Request& req, web::Respond respond) {
    ask_route(req, std::move(respond), parts);
  });
}

}  // namespace sg
