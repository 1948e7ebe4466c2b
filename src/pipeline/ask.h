// The ask handler: one question from request to answer, every stage in its order. It runs as
// a coroutine on the request loop: the farewell answers there at once, the blocking stages run
// on the shared worker pool (util/pool.h), and the model is awaited without holding a thread.
#pragma once
#include <utility>  // before Asio, which uses std::exchange without including it

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "compose/lucidity.h"
#include "compose/resonance.h"
#include "compose/synthesis.h"
#include "core/settings.h"
#include "core/web.h"
#include "finishing/finishing.h"
#include "guide/guide.h"
#include "index/retriever.h"
#include "net/http_client.h"
#include "pipeline/ask_body.h"
#include "pipeline/enrichment.h"
#include "records/learning.h"
#include "records/insights.h"
#include "records/ledger.h"
#include "records/memory.h"

namespace sg {

class LLMClient;
class PromptManager;

// The shared components one ask uses; all are created once at start-up and outlive the
// pipeline.
struct AskParts {
  const CoreSettings& settings;
  const EnhancedConfig& config;
  const Guide& guide;
  const index::Retriever& retriever;
  const Synthesis& synthesis;
  const Resonance& resonance;
  const Lucidity& lucidity;
  Ledger& ledger;
  Learning& learning;
  const Memory& memory;
  const LLMClient& llm;
  const PromptManager& prompts;
  finishing::Pick pick = {};  // tests pin the generated guiding question
  enrichment::Enrichers enrichers = {};  // the process-wide enrichment components by default
  Insights* insights = nullptr;  // without it asks get no answer id and leave no insight row
};

// What an ask hands on while it runs, and how it learns that its caller has gone. Every member
// is called on the request loop; each may be empty. A sink with `delta` streams the model's
// text; one with only `cancel` (POST /ask) still stops when its caller leaves.
struct AskSink {
  std::function<void(const Json& meta)> meta;        // once, as soon as provenance, harmony
                                                      // and pins are known, before the model;
                                                      // with the cited scrolls as `sources`
                                                      // and, with a run written, `answer_id`
                                                      // and `feedback_token`
  std::function<void(std::string_view text)> delta;  // each piece of the model's raw text
  std::shared_ptr<net::Cancel> cancel;               // cancelled when the caller has gone
};

// The default system rules, used when the prompt file is missing or unreadable.
extern const char* const kDefaultSystemRules;

// The headers that carry an answer's id and feedback token (see records/insights.h).
extern const char* const kAnswerIdHeader;       // "X-Answer-Id"
extern const char* const kFeedbackTokenHeader;  // "X-Feedback-Token"

// POST /ask: answers the AskResponse body, or throws (web::HttpError for 422, anything else
// becomes a 500). Start it on the request loop; every call has its own run context, so any
// number may run at once. `parts` (and `sink`, when given) must outlive the call.
boost::asio::awaitable<web::Response> ask_v4(std::shared_ptr<const web::Request> req, AskParts& parts,
                                             const AskSink* sink = nullptr);

// The ask of a body already read (ask_v4 reads it, then runs this). With a sink that has a
// delta, the model's text streams through it. Once the sink is cancelled, the ask stops before
// the next stage that would outlive its caller: the model call under way ends, what ran stays
// recorded, no conversation turn is stored, ask.stream.cancelled (ask.cancelled without a
// delta) is logged and the answer is an empty response. `sink` must outlive the call.
boost::asio::awaitable<web::Response> run_ask(std::shared_ptr<const web::Request> req, AskBody body,
                                              AskParts& parts, const AskSink* sink = nullptr);

// What an ask of `question` would rank, cite and score, found by the ask's own stages up to
// harmony in a dry run that records nothing: no traveler, run, turn or insight row, no model
// call, no breaker count. Answers {intent, refined_query, candidates, used, harmony,
// model_allowed}; candidates in the retriever's order, by scroll name. Blocking; any thread.
Json try_question(std::string_view question, const AskParts& parts);

// The asynchronous route handler around ask_v4 (POST /ask, and any route answering the same):
// copies the request, runs ask_v4 on net::request_loop() and answers through `respond`. An
// ask over its client's rate limit answers 429 before anything runs; a client that goes away
// (the request's client_gone) cancels the ask.
void ask_route(const web::Request& req, web::Respond respond, AskParts& parts);

// Registers POST /ask as an asynchronous route.
void add_ask_route(web::Routes& routes, AskParts& parts);

}  // namespace sg
