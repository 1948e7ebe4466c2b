/*
 * Builds an OpenAPI 3.1 description from the routes actually registered, enriched by a fixed
 * catalog of facts about each operation. describe() walks the routes that described() admits and,
 * for each method, looks up the catalog entry by exact method and path text. operation_json()
 * turns the entry's fields and flags into tags, parameters, a request body and a map of response
 * codes, or writes a bare 200 when no entry matches. The named schemas from schemas() and three
 * security schemes go under components, and the $ref values written by operations point into those
 * schemas. The catalog is built once, on first use.
 */
#include "apidoc/openapi.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace sg::apidoc {
namespace {

// Keys under components.securitySchemes. An operation's security field holds one of these, and
// operation_json tells them apart by text.
constexpr const char* kApiKey = "ApiKeyHeader";
constexpr const char* kWebhookSecret = "WebhookSecretHeader";
constexpr const char* kOperatorToken = "OperatorToken";

// A local reference into components.schemas; ref("Detail") gives {"$ref":
// "#/components/schemas/Detail"}.
Json ref(std::string_view schema) { return Json{{"$ref", "#/components/schemas/" + std::string(schema)}}; }

// Wraps a schema as the content map of a JSON request or response.
Json json_content(Json schema) { return Json{{"application/json", {{"schema", std::move(schema)}}}}; }

// The schema for any JSON object, used where an operation names no answer schema.
Json object_schema() { return Json{{"type", "object"}, {"additionalProperties", true}}; }

// One query, path or header parameter. def and choices are JSON texts that operation_json parses,
// so a string default carries its own quotes, as "\"json\"" does. Only query parameters write def
// and choices into their schema.
struct Param {
  const char* name;
  const char* type;     // JSON Schema type
  const char* def;      // default as JSON text, or nullptr
  const char* description;
  const char* choices = nullptr;  // the allowed values as a JSON array, or nullptr
};

// What the description says about one method of one path.
struct Operation {
  const char* method;
  const char* path;
  const char* tag;
  const char* summary;
  std::vector<Param> query = {};
  const char* body = nullptr;      // request schema name, required body
  const char* answer = nullptr;    // 200 schema name; nullptr: any JSON object
  // operation_json acts on 307 and 204. Any other value falls through to the ordinary 200 answer.
  int status = 200;                // 307 for the redirects
  const char* security = nullptr;  // security scheme name
  std::vector<Param> path_params = {};  // one per "{...}" segment of the path
  const char* media = nullptr;     // a 200 body of this type (a string) instead of JSON
  bool not_found = false;          // may answer 404 {"detail": ...}
  bool revalidated = false;        // sends ETag and Last-Modified; a matching If-None-Match 304
  std::vector<Param> headers = {};  // request headers it reads
  const char* description = nullptr;
  bool rate_limited = false;       // counted by ASK_RATE_PER_MIN: may answer 429
  bool unready = false;            // may answer 503 with the same body
  bool answer_id = false;          // a 200 carries X-Answer-Id and X-Feedback-Token
  std::vector<std::pair<int, const char*>> refusals = {};  // further {"detail"} answers
  const char* body_media = nullptr;  // a required body of this type (a string) instead of JSON
  bool created = false;            // a new record answers 201 with the 200's body; both send ETag
};

// Refusal texts that operation_json also compares by content. A 403 carrying kSetOperatorToken or
// kClosedWrites marks a route that always needs the operator token, so rewording either one also
// changes that test.
constexpr const char* kSetOperatorToken = "No OPERATOR_TOKEN is set";
constexpr const char* kClosedWrites = "No OPERATOR_TOKEN is set, or KEEPER_WRITES=off";
constexpr const char* kBusyIndex = "A load held the scroll index for 5 s; Retry-After says when to try again";
// A header parameter. As with every header and path parameter, its def and choices would not be
// written out.
const Param kIfMatch = {"If-Match", "string", nullptr, "The ETag the scroll was read with; a changed scroll answers 412"};

// Shared by the three insight operations. format's default becomes the JSON string "json", and its
// choices become the enum ["json", "csv"].
const std::vector<Param> kInsightQuery = {
    {"days", "integer", "30", "The period: the last 1 to 365 days"},
    {"limit", "integer", "50", "Rows, 1 to 500"},
    {"format", "string", "\"json\"", "json, or csv with a header row", "[\"json\", \"csv\"]"}};

// Shown as the operation's description, where the docs page keeps the line breaks.
constexpr const char* kStreamEvents =
    "The ask of POST /ask, answered with Server-Sent Events while it runs (a refused body is a "
    "plain JSON 422 before any event). Each event is `event: NAME` and one `data:` line of JSON:\n"
    "- `meta` once, before the model is called: `{\"provenance\", \"harmony\", \"pins\", \"sources\"}`, "
    "where `sources` lists the cited scrolls as `[{\"name\", \"title\"}]` (`name` is what GET "
    "/scrolls/{name} finds); an ask that wrote a run adds `answer_id` and `feedback_token`, as "
    "POST /ask's X-Answer-Id and X-Feedback-Token headers carry them\n"
    "- `delta` for each piece of the model's raw text as it arrives: `{\"text\"}`\n"
    "- `done` exactly once, last: the body POST /ask answers for this ask (a farewell sends done alone)\n"
    "- `error` instead of done when the ask fails after the stream began: `{\"status\", \"detail\"}`\n"
    "A comment line `: keep-alive` comes every 15 s while nothing else is sent. A client that leaves "
    "cancels the model call; no conversation turn is stored then.";

constexpr const char* kReadyChecks =
    "One entry per check, each with `ok` and, when not ok, a `reason` to act on: `records` (the "
    "records database accepts a write; `busy` when another writer held it past 200 ms, which is "
    "not a failure), `ledger` (runs go to their store, not the memory fallback taken at start), "
    "`index` (the scroll index file can be written), `scrolls` (the scroll folder can be read), "
    "`startup_load` (`state`: skipped, running, done or failed) and `model` (`configured`, "
    "`last_outcome`, `last_at`, `last_ok_at`). `ready` is true when every check but "
    "`startup_load` and `model` is ok: searches answer during a load and asks answer without "
    "the model. Results are at most one second old.";

constexpr Param kConversationHeader = {
    "X-Conversation-Id", "string", nullptr,
    "The conversation, when the body names none: 16-128 characters of A-Z, a-z, 0-9, '-' or '_'"};

// The path parameter of each /scrolls/{name} entry.
constexpr Param kScrollName = {"name", "string", nullptr,
                                "File name of the scroll without its suffix (RIVO_L063)"};

// A function-local static, initialised once and returned by reference, so the pointers
// find_operation hands out stay valid for the program's life. Lookup is per method and by exact
// path text, which is why GET and HEAD /ready are separate entries. A route registered with a
// parameter spelled differently, such as /scrolls/{id}, would match nothing.
const std::vector<Operation>& catalog() {
  static const std::vector<Operation> ops = {
      {"GET", "/", "service", "Redirect to the question page", {}, nullptr, nullptr, 307},
      {"GET", "/health", "service", "Liveness", {}, nullptr, "Health"},
      {.method = "GET", .path = "/ready", .tag = "service", .summary = "Readiness: can it answer asks now",
       .answer = "Readiness", .description = kReadyChecks, .unready = true},
      {.method = "HEAD", .path = "/ready", .tag = "service", .summary = "Readiness, status only",
       .unready = true},
      {"POST", "/reindex", "index", "Re-index the scroll folder",
       {{"pattern", "string", "\"**/*\"", "Glob of scroll files below the scroll folder"},
        {"background", "boolean", "false", "Start the load and answer at once"}},
       nullptr, nullptr, 200, kOperatorToken},
      {"GET", "/reindex/status", "index", "State of the scroll index"},
      {.method = "GET", .path = "/scrolls", .tag = "scrolls", .summary = "Scroll names and titles, filtered and paged",
       .query = {{"limit", "integer", "100", "Names per page, 1 to 500"},
                 {"offset", "integer", "0", "Names to skip"},
                 {"q", "string", nullptr, "Words that must each occur in the title, any case, also inside a longer word (at most 16 words, 200 characters)"},
                 {"series", "string", nullptr, "Only the scrolls whose series begins with this prefix (RIVO_QA, RIVO_Q), any case: 1-64 of A-Z, a-z, 0-9, _"},
                 {"sort", "string", "\"name\"", "Order: name or title (then name)", "[\"name\", \"title\"]"}},
       .answer = "ScrollList"},
      {.method = "GET", .path = "/scrolls/{name}", .tag = "scrolls",
       .summary = "The indexed text of a scroll", .path_params = {kScrollName},
       .media = "text/markdown", .not_found = true, .revalidated = true},
      {.method = "HEAD", .path = "/scrolls/{name}", .tag = "scrolls",
       .summary = "The headers of a scroll's text", .path_params = {kScrollName},
       .not_found = true, .revalidated = true},
      {.method = "PUT", .path = "/scrolls/{name}", .tag = "scrolls",
       .summary = "Write a scroll: replace the one this name finds where it lies, or create SCROLLS_DIR/<name>.md",
       .answer = "ScrollSaved", .security = kOperatorToken, .path_params = {kScrollName},
       .headers = {kIfMatch},
       .description = "The body is the scroll's whole text: valid UTF-8, at most 1 MiB, with a title line. "
                      "It is written atomically, the text it replaces kept as .<name>.prev, and indexed "
                      "before the answer. A new name is letters, digits, - and _, at most 100 characters.",
       .refusals = {{403, kClosedWrites}, {409, "The file cannot be written where it lies (read-only folder, a link)"},
                    {412, "If-Match does not name the scroll's file as it is now"}, {413, "Over 1 MiB"},
                    {415, "The body is not text/markdown"}, {503, kBusyIndex}},
       .body_media = "text/markdown", .created = true},
      {.method = "DELETE", .path = "/scrolls/{name}", .tag = "scrolls",
       .summary = "Remove a scroll: its file (kept as .<name>.prev) and its document",
       .status = 204, .security = kOperatorToken, .path_params = {kScrollName}, .not_found = true,
       .headers = {kIfMatch},
       .refusals = {{403, kClosedWrites}, {409, "The file cannot be removed where it lies (read-only folder, a link)"},
                    {412, "If-Match does not name the scroll's file as it is now"}, {503, kBusyIndex}}},
      {"GET", "/index/stats", "index", "Statistics of the last load"},
      {.method = "POST", .path = "/ask", .tag = "ask", .summary = "Ask a question", .body = "AskRequest",
       .answer = "AskResponse", .headers = {kConversationHeader}, .rate_limited = true, .answer_id = true},
      {.method = "POST", .path = "/ask/stream", .tag = "ask", .summary = "Ask a question, answered as it is written",
       .body = "AskRequest", .media = "text/event-stream", .headers = {kConversationHeader},
       .description = kStreamEvents, .rate_limited = true},
      {.method = "POST", .path = "/feedback", .tag = "ask", .summary = "Rate an answer with its feedback token",
       .body = "FeedbackBody", .status = 204, .rate_limited = true,
       .refusals = {{403, "The token is not the answer's"}, {404, "No stored answer has this id"}}},
      {"GET", "/health.html", "service", "Redirect to the health page", {}, nullptr, nullptr, 307},
      {"GET", "/heartbeat", "operators", "Pulse of the service"},
      {"GET", "/rites", "operators", "Run the self-tests",
       {{"m", "string", "\"all\"", "Module: all|guide|retriever|synthesis|lucidity|resonance"}}},
      {"GET", "/ledger/summary", "operators", "Summary of the run ledger"},
      {"GET", "/learning/summary", "operators", "Snapshot of the learning journal",
       {{"limit", "integer", "50", "Most recent entries considered"}}},
      {"GET", "/safeguards/status", "operators", "Circuit breakers and filters"},
      {"GET", "/status", "operators", "Service status"},
      {.method = "GET", .path = "/insights/gaps", .tag = "insights",
       .summary = "Groups of unanswered asks, most frequent first", .query = kInsightQuery,
       .answer = "InsightGaps", .security = kOperatorToken, .refusals = {{403, kSetOperatorToken}}},
      {.method = "GET", .path = "/insights/top", .tag = "insights", .summary = "The most asked groups",
       .query = kInsightQuery, .answer = "InsightTop", .security = kOperatorToken,
       .refusals = {{403, kSetOperatorToken}}},
      {.method = "GET", .path = "/insights/scrolls", .tag = "insights",
       .summary = "Scrolls cited in the period, with the ratings of their answers, and those never cited",
       .query = kInsightQuery, .answer = "InsightScrolls", .security = kOperatorToken,
       .refusals = {{403, kSetOperatorToken}}},
      {.method = "POST", .path = "/keeper/try", .tag = "keepers",
       .summary = "Try a question: the ranking, the scrolls used and the harmony an ask would get, recording nothing",
       .body = "TryRequest", .answer = "TryResponse", .security = kOperatorToken,
       .refusals = {{403, kSetOperatorToken}, {503, "Service is starting"}}},
      {"GET", "/memory/status", "memory", "Counts of travelers, identities and profiles"},
      {"POST", "/memory/link", "memory", "Join the link's traveler into the current one", {}, "LinkBody",
       nullptr, 200, kOperatorToken},
      {"POST", "/memory/forget", "memory", "Reset or delete a traveler", {}, "ForgetBody", nullptr, 200,
       kOperatorToken},
      {"GET", "/api/healthz", "api", "Health ping for client applications", {}, nullptr, "ApiHealth"},
      {"GET", "/api/diag", "api", "Diagnostics snapshot", {}, nullptr, nullptr, 200, kApiKey},
      {.method = "POST", .path = "/api/ask", .tag = "api", .summary = "Ask a question (keyed)",
       .body = "AskRequest", .answer = "AskResponse", .security = kApiKey, .headers = {kConversationHeader},
       .rate_limited = true, .answer_id = true},
      {"POST", "/tg/webhook", "telegram", "Telegram webhook update", {}, "TelegramUpdate", nullptr, 200,
       kWebhookSecret},
  };
  return ops;
}

// A linear search in which the first exact match wins. nullptr tells operation_json to write only
// an operationId and a plain 200.
const Operation* find_operation(std::string_view method, std::string_view path) {
  for (const auto& op : catalog())
    if (method == op.method && path == op.path) return &op;
  return nullptr;
}

Json str_field(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// The schemas under components.schemas. Each name must stay the one used by catalog entries and
// ref() calls, or that $ref points at nothing.
Json schemas() {
  Json s = Json::object();
  // version's default is the same "v4" that describe() writes into info.version.
  s["Health"] = {{"type", "object"},
                 {"properties", {{"ok", {{"type", "boolean"}, {"description", "Always true: the process answers"}}},
                                 {"version", {{"type", "string"}, {"default", "v4"}, {"description", "Version of the service"}}}}},
                 {"required", {"ok"}}};
  // checks maps each check name to an open object, matching the fields kReadyChecks lists for each
  // check.
  s["Readiness"] = {{"type", "object"},
                    {"properties",
                     {{"ready", {{"type", "boolean"}, {"description", "Every required check is ok"}}},
                      {"checks", {{"type", "object"},
                                  {"description", "Per check: ok, reason when not ok, and the check's own fields"},
                                  {"additionalProperties", object_schema()}}}}},
                    {"required", {"ready", "checks"}}};
  s["ApiHealth"] = {{"type", "object"},
                    {"properties", {{"ok", {{"type", "boolean"}, {"description", "Always true"}}},
                                    {"app", str_field("The APP_NAME setting")},
                                    {"version", str_field("Version of the service")}}},
                    {"required", {"ok", "app", "version"}}};
  // Only question is required. hint and conversation_id admit null through a two-type array, which
  // OpenAPI 3.1 accepts as plain JSON Schema.
  s["AskRequest"] = {{"type", "object"},
                     {"properties",
                      {{"user", {{"type", "string"}, {"default", "anon"}, {"description", "Caller name or token"}}},
                       {"question", str_field("The question")},
                       {"hint", {{"type", {"object", "null"}},
                                 {"default", nullptr},
                                 {"description",
                                  "Accepted for compatibility and ignored: the query guide makes its own "
                                  "retrieval hint from the question"}}},
                       {"conversation_id",
                        {{"type", {"string", "null"}},
                         {"default", nullptr},
                         {"pattern", "^[A-Za-z0-9_-]{16,128}$"},
                         {"description",
                          "The conversation this question continues; a secret of the caller's. Follow-ups are "
                          "woven only with earlier turns of the same conversation, kept six hours. None: the "
                          "X-Conversation-Id header, else no conversation (nothing read or kept)."}}}}},
                     {"required", {"question"}}};
  s["AskResponse"] = {{"type", "object"},
                      {"properties",
                       {{"answer", str_field("The finished answer, in the persona's voice")},
                        {"meta", {{"type", "object"},
                                  {"description", "provenance (scroll labels), harmony, pins; offramp for a farewell"},
                                  {"default", Json::object()}}}}},
                      {"required", {"answer"}}};
  s["TryRequest"] = {{"type", "object"},
                     {"properties", {{"question", str_field("The question, under the bounds of POST /ask")}}},
                     {"required", {"question"}}};
  // A bare number schema, reused for harmony below.
  const Json score = {{"type", "number"}};
  const Json name_title = {{"type", "object"},
                           {"properties", {{"name", str_field("The name GET /scrolls/{name} finds")},
                                           {"title", str_field("The scroll's title")}}}};
  // fts_score admits null, unlike score, so a candidate may carry a retriever score without a
  // full-text one.
  s["TryResponse"] = {
      {"type", "object"},
      {"properties",
       {{"intent", str_field("The query guide's intent")},
        {"refined_query", str_field("The query the retriever searched")},
        {"candidates",
         {{"type", "array"},
          {"description", "Every ranked candidate, in the retriever's order"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"name", str_field("The name GET /scrolls/{name} finds")},
              {"title", str_field("The scroll's title")},
              {"series", str_field("The series its file name sets, or empty")},
              {"fts_score", {{"type", {"number", "null"}}, {"description", "The full-text score (lower ranks first)"}}},
              {"score", {{"type", "number"}, {"description", "The score the retriever gave it"}}},
              {"used", {{"type", "boolean"}, {"description", "Synthesis used it"}}}}}}}}},
        {"used", {{"type", "array"}, {"description", "The scrolls the answer would cite"}, {"items", name_title}}},
        {"harmony", score},
        {"model_allowed", {{"type", "boolean"}, {"description", "Whether the model would have been asked"}}}}},
      {"required", {"intent", "refined_query", "candidates", "used", "harmony", "model_allowed"}}};
  s["LinkBody"] = {{"type", "object"},
                   {"properties", {{"current", str_field("Token of the traveler to keep")},
                                   {"link", str_field("Token of the traveler to join in")}}},
                   {"required", {"current", "link"}}};
  s["ForgetBody"] = {{"type", "object"},
                     {"properties", {{"user", str_field("Traveler token")},
                                     {"hard", {{"type", "boolean"}, {"default", false}, {"description", "Delete instead of reset"}}}}},
                     {"required", {"user"}}};
  // rating is limited to up or down by its enum. comment may be null and holds at most 1000
  // characters.
  s["FeedbackBody"] = {{"type", "object"},
                       {"properties", {{"answer_id", str_field("X-Answer-Id of the answer")},
                                       {"token", str_field("X-Feedback-Token of the answer")},
                                       {"rating", {{"type", "string"}, {"enum", {"up", "down"}}}},
                                       {"comment", {{"type", {"string", "null"}}, {"maxLength", 1000},
                                                    {"description", "Stored with personal data redacted"}}}}},
                       {"required", {"answer_id", "token", "rating"}}};
  // Bare type schemas reused throughout the three insight shapes below.
  const Json num = {{"type", "number"}};
  const Json integer = {{"type", "integer"}};
  const Json text = {{"type", "string"}};
  s["InsightGaps"] = {
      {"type", "object"},
      {"properties",
       {{"days", integer},
        {"groups",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"key", text}, {"label", text}, {"count", integer}, {"askers", integer}, {"first_seen", num},
              {"last_seen", num}, {"examples", {{"type", "array"}, {"items", text}}},
              {"reasons", {{"type", "object"}, {"additionalProperties", integer}}},
              {"scrolls", {{"type", "array"},
                           {"items", {{"type", "object"}, {"properties", {{"name", text}, {"count", integer}}}}}}}}}}}}}}}};
  s["InsightTop"] = {
      {"type", "object"},
      {"properties",
       {{"days", integer},
        {"groups", {{"type", "array"},
                    {"items", {{"type", "object"},
                               {"properties", {{"key", text}, {"label", text}, {"count", integer},
                                               {"harmony_avg", num}, {"up", integer}, {"down", integer}}}}}}}}}};
  s["InsightScrolls"] = {
      {"type", "object"},
      {"properties",
       {{"days", integer},
        {"scrolls", {{"type", "array"},
                     {"items", {{"type", "object"},
                                {"properties", {{"name", text}, {"title", text}, {"cited", integer},
                                                {"up", integer}, {"down", integer}}}}}}},
        {"never_cited", {{"type", "array"},
                         {"items", {{"type", "object"}, {"properties", {{"name", text}, {"title", text}}}}}}}}}};
  // Left open: with no properties and additionalProperties true, it accepts any object.
  s["TelegramUpdate"] = {{"type", "object"}, {"description", "An update as the Bot API sends it"},
                         {"additionalProperties", true}};
  // loc entries may be strings or integers, through a two-type array.
  s["ValidationError"] = {{"type", "object"},
                          {"properties", {{"loc", {{"type", "array"},
                                                   {"items", {{"type", {"string", "integer"}}}},
                                                   {"description", "Where: \"body\" or \"query\", then the field"}}},
                                          {"msg", str_field("What is wrong, in words")},
                                          {"type", str_field("Kind of problem, such as value_error")}}},
                          {"required", {"loc", "msg", "type"}}};
  // The 422 body that operation_json attaches to every operation it counts as validated.
  s["HTTPValidationError"] = {{"type", "object"},
                              {"properties", {{"detail", {{"type", "array"}, {"items", ref("ValidationError")},
                                                          {"description", "One entry per problem"}}}}}};
  s["ScrollEntry"] = {{"type", "object"},
                     {"properties", {{"name", str_field("File name of the scroll without its suffix")},
                                     {"title", str_field("First line of the scroll")},
                                     {"epoch", {{"type", {"string", "null"}},
                                                {"description", "The scroll's epoch, when it names one"}}}}},
                     {"required", {"name", "title", "epoch"}}};
  // An array at the top level, so GET /scrolls answers a JSON array rather than an object.
  s["ScrollList"] = {{"type", "array"}, {"items", ref("ScrollEntry")}};
  s["ScrollSaved"] = {{"type", "object"},
                      {"properties", {{"name", str_field("The scroll's name")},
                                      {"title", str_field("Its title line")},
                                      {"series", str_field("Its series prefix, or empty")},
                                      {"etag", str_field("Its ETag, as GET /scrolls/{name} sends it")}}},
                      {"required", {"name", "title", "series", "etag"}}};
  // The body of every refusal listed in the catalog and of the 401, 404 and 429 answers. The
  // readiness 503 uses Readiness instead.
  s["Detail"] = {{"type", "object"}, {"properties", {{"detail", str_field("Why the request was refused")}}},
                 {"required", {"detail"}}};
  return s;
}

// The lowercased method, followed by the path with each byte that is not a letter or digit turned
// into '_', with trailing underscores dropped. For example, GET /scrolls/{name} first gives
// get_scrolls__name_ and ends as get_scrolls__name, while GET / ends as just get.
std::string operation_id(std::string_view method, std::string_view path) {
  std::string id;
  for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

// Without a catalog entry, only an operationId and a 200 "Answer" are written, so the route still
// appears. With an entry, one base answer is chosen first, then the flags add headers and further
// codes on top of it.
Json operation_json(std::string_view method, std::string_view path, const Operation* op) {
  Json o = Json::object();
  if (!op) {
    o["operationId"] = operation_id(method, path);
    o["responses"] = {{"200", {{"description", "Answer"}}}};
    return o;
  }
  o["tags"] = {op->tag};
  o["summary"] = op->summary;
  if (op->description) o["description"] = op->description;
  o["operationId"] = operation_id(method, path);
  // A body, query or path parameter can fail validation, so only those operations document 422.
  // Header parameters alone do not count.
  bool validated = op->body != nullptr || !op->query.empty() || !op->path_params.empty();
  if (!op->query.empty() || !op->path_params.empty() || !op->headers.empty()) {
    Json params = Json::array();
    for (const auto& p : op->query) {
      Json schema = {{"type", p.type}};
      // For example, "30" parses to the number 30 and "\"name\"" to the string name. The catalog's
      // texts are fixed, so each one has to be valid JSON.
      if (p.def) schema["default"] = Json::parse(p.def);
      if (p.choices) schema["enum"] = Json::parse(p.choices);
      params.push_back({{"name", p.name}, {"in", "query"}, {"required", false},
                        {"description", p.description}, {"schema", schema}});
    }
    // OpenAPI requires path parameters to be required. Their def and choices are not written.
    for (const auto& p : op->path_params) {
      params.push_back({{"name", p.name}, {"in", "path"}, {"required", true},
                        {"description", p.description}, {"schema", {{"type", p.type}}}});
    }
    // Header parameters are listed as optional. Their def and choices are ignored as well.
    for (const auto& p : op->headers) {
      params.push_back({{"name", p.name}, {"in", "header"}, {"required", false},
                        {"description", p.description}, {"schema", {{"type", p.type}}}});
    }
    o["parameters"] = params;
  }
  if (op->body) o["requestBody"] = {{"required", true}, {"content", json_content(ref(op->body))}};
  // A body_media entry would replace a JSON body set just above. No catalog entry sets both.
  if (op->body_media)
    o["requestBody"] = {{"required", true}, {"content", {{op->body_media, {{"schema", {{"type", "string"}}}}}}}};
  Json responses = Json::object();
  // Exactly one base answer, checked in order: 307, then a media body, then 204, then HEAD, else a
  // JSON 200. For example, GET /scrolls/{name} has media text/markdown, so its 200 is a string.
  // HEAD /scrolls/{name} has no media and status 200, so it reaches the HEAD branch.
  if (op->status == 307) {
    responses["307"] = {{"description", "Temporary redirect"},
                        {"headers", {{"Location", {{"schema", {{"type", "string"}}}}}}}};
  } else if (op->media) {
    responses["200"] = {{"description", "Successful answer"},
                        {"content", {{op->media, {{"schema", {{"type", "string"}}}}}}}};
  } else if (op->status == 204) {
    responses["204"] = {{"description", "Done; no body"}};
  } else if (method == "HEAD") {
    responses["200"] = {{"description", "The headers a GET answers, without its body"}};
  } else {
    responses["200"] = {{"description", "Successful answer"},
                        {"content", json_content(op->answer ? ref(op->answer) : object_schema())}};
  }
  // The 200 gets its ETag header before the copy, so the 201 inherits the same content and header
  // and only changes the description.
  if (op->created) {
    const Json etag = {{"ETag", {{"schema", {{"type", "string"}}}}}};
    responses["200"]["headers"] = etag;
    responses["201"] = responses["200"];
    responses["201"]["description"] = "Created";
  }
  // This replaces the 200's headers rather than merging them. No entry sets both created and
  // revalidated, so no ETag is lost.
  if (op->revalidated) {
    const Json string_header = {{"schema", {{"type", "string"}}}};
    responses["200"]["headers"] = {{"ETag", string_header}, {"Last-Modified", string_header}};
    responses["304"] = {{"description", "Not modified: If-None-Match holds the current ETag"},
                        {"headers", {{"ETag", string_header}}}};
  }
  // A HEAD 503 has no content entry because a HEAD answer carries no body. GET /ready's 503 refers
  // to the same Readiness schema as its 200.
  if (op->unready) {
    responses["503"] = {{"description", "Not ready: the checks that failed carry their reason"}};
    if (method != "HEAD") responses["503"]["content"] = json_content(ref("Readiness"));
  }
  // This also replaces the 200's headers. The two entries that set answer_id, POST /ask and POST
  // /api/ask, set neither created nor revalidated.
  if (op->answer_id) {
    responses["200"]["headers"] = {
        {"X-Answer-Id", {{"description", "The answer's id (32 hex), when the ask wrote a run"}, {"schema", {{"type", "string"}}}}},
        {"X-Feedback-Token", {{"description", "The token that rates this answer at POST /feedback (64 hex)"},
                              {"schema", {{"type", "string"}}}}}};
  }
  // Each refusal gets the Detail body with its own reason. not_found writes 404 after this loop,
  // so an entry listing 404 in both places would keep the generic text.
  for (const auto& [code, why] : op->refusals)
    responses[std::to_string(code)] = {{"description", why}, {"content", json_content(ref("Detail"))}};
  if (op->not_found)
    responses["404"] = {{"description", "Not found"}, {"content", json_content(ref("Detail"))}};
  // op->security is compared as text through string_view, not as a pointer.
  if (op->security && op->security == std::string_view(kOperatorToken)) {
    // The routes that answer 403 while no token is set always need it; the others are open
    // while OPERATOR_TOKEN is unset, which the empty requirement says.
    const bool closed = std::any_of(op->refusals.begin(), op->refusals.end(), [](const auto& r) {
      // For example, GET /insights/gaps lists 403 with kSetOperatorToken, so its only alternative
      // is the bearer token. POST /reindex lists no 403, so it also gets the empty {} alternative,
      // meaning no credential at all.
      return r.first == 403 && (r.second == std::string_view(kSetOperatorToken) || r.second == std::string_view(kClosedWrites));
    });
    o["security"] = closed ? Json::array({Json{{kOperatorToken, Json::array()}}})
                           : Json::array({Json{{kOperatorToken, Json::array()}}, Json::object()});
    // Every operator-token route may answer 401, whether it is closed or open.
    responses["401"] = {{"description", "OPERATOR_TOKEN is set and the bearer token is missing or wrong"},
                        {"headers", {{"WWW-Authenticate", {{"schema", {{"type", "string"}}}}}}},
                        {"content", json_content(ref("Detail"))}};
  } else if (op->security) {
    // API-key and webhook routes need their single scheme. Any scheme other than the API key is
    // described as the webhook secret.
    o["security"] = {{{op->security, Json::array()}}};
    const char* why = op->security == std::string_view(kApiKey) ? "Missing or wrong API key"
                                                                  : "Missing or wrong webhook secret";
    responses["401"] = {{"description", why}, {"content", json_content(ref("Detail"))}};
  }
  if (op->rate_limited) {
    responses["429"] = {{"description", "The client asked more than ASK_RATE_PER_MIN times in the last minute"},
                        {"headers", {{"Retry-After", {{"schema", {{"type", "integer"}}}}}}},
                        {"content", json_content(ref("Detail"))}};
  }
  // Added last, so 422 appears alongside whatever codes the flags and refusals already set.
  if (validated)
    responses["422"] = {{"description", "Validation error"}, {"content", json_content(ref("HTTPValidationError"))}};
  o["responses"] = responses;
  return o;
}

}  // namespace

// Routes with prefix set, such as a static folder mount, stay out, as do the listed paths: the
// metrics endpoint and the two routes that serve this description.
bool described(const web::Route& route) {
  static const std::vector<std::string_view> left_out = {"/metrics", "/openapi.json", "/docs"};
  if (route.prefix) return false;
  return std::find(left_out.begin(), left_out.end(), route.path) == left_out.end();
}

// Walks routes in registration order. All methods and registrations of one path share a single
// path item, keyed by lowercased method as OpenAPI requires.
Json describe(const web::Routes& routes, const ApiInfo& info) {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  // "v4" matches the version default documented in the Health schema.
  doc["info"] = {{"title", info.title}, {"version", "v4"}};
  // An empty root_path becomes "/", so servers always holds one url.
  doc["servers"] = {{{"url", info.root_path.empty() ? "/" : info.root_path}}};
  Json paths = Json::object();
  for (const auto& route : routes.all()) {
    if (!described(route)) continue;
    Json& item = paths[route.path];
    // paths[route.path] creates a null entry. Making it an object first lets contains() and
    // item[key] treat it as a map.
    if (item.is_null()) item = Json::object();
    for (const auto& method : route.methods) {
      std::string key;
      for (char c : method) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An earlier registration of the same path and method serves every request.
      if (!item.contains(key)) item[key] = operation_json(method, route.path, find_operation(method, route.path));
    }
  }
  doc["paths"] = paths;
  // The two apiKey schemes name the header a client sends, while the operator scheme is HTTP
  // bearer. Their keys are the same constants operation_json writes into each operation's
  // security.
  doc["components"] = {
      {"schemas", schemas()},
      {"securitySchemes",
       {{kApiKey, {{"type", "apiKey"}, {"in", "header"}, {"name", "x-api-key"},
                   {"description", "The API_KEY setting"}}},
        {kWebhookSecret, {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Telegram-Bot-Api-Secret-Token"},
                          {"description", "The TELEGRAM_SECRET_TOKEN setting, when set"}}},
        {kOperatorToken, {{"type", "http"}, {"scheme", "bearer"},
                          {"description", "The OPERATOR_TOKEN setting, when set"}}}}}};
  return doc;
}

}  // namespace sg::apidoc
