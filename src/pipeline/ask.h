// The ask handler: one question from request to answer, every stage in its order. It runs as
// a coroutine on the request loop: the farewell answers there at once, the blocking stages run
// on the shared worker pool (util/pool.h), and the model is awaited without holding a thread.
#pragma once
#include <utility>  // before Asio, which uses std::exchange without including it

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "compose/lucidity.h"
#include "compose/resonance.h"
#include "compose/synthesis.h"
#include "core/settings.h"
#include "core/web.h"
#include "finishing/finishing.h"
#include "guide/guide.h"
#include "index/retriever.h"
#include "pipeline/enrichment.h"
#include "records/learning.h"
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
};

// The default system rules, used when the prompt file is missing or unreadable.
extern const char* const kDefaultSystemRules;

// POST /ask: answers the AskResponse body, or throws (web::HttpError for 422, anything else
// becomes a 500). Start it on the request loop; every call has its own run context, so any
// number may run at once. `parts` must outlive the call.
boost::asio::awaitable<web::Response> ask_v4(std::shared_ptr<const web::Request> req, AskParts& parts);

// The asynchronous route handler around ask_v4 (POST /ask, and any route answering the same):
// copies the request, runs ask_v4 on net::request_loop() and answers through `respond`.
void ask_route(const web::Request& req, web::Respond respond, AskParts& parts);

// Registers POST /ask as an asynchronous route.
void add_ask_route(web::Routes& routes, AskParts& parts);

}  // namespace sg
