// The API description against the real route table: every route the router knows is
// described, nothing else is, and the document holds together (references resolve, errors
// and security are declared where the routes need them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "apidoc/apidoc_routes.h"
#include "apidoc/openapi.h"
#include "app/app.h"
#include "support/env_guard.h"

namespace {

namespace fs = std::filesystem;
using sg::Json;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Assembles the real application once, in a scratch working folder with a web folder, so
// that the static mount is registered too.
class Described : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new fs::path(fs::temp_directory_path() / ("sg-openapi-" + std::to_string(::getpid())));
    fs::create_directories(*scratch_ / "web");
    fs::current_path(*scratch_);
    env_ = new sgtest::EnvGuard();
    env_->set("WEB_DIR", (*scratch_ / "web").string());
    env_->set("ROOT_PATH", "/lore");
    env_->set("APP_NAME", "Stillglass Test");
    sg::install_settings(sg::read_core_settings(scratch_->string()), sg::read_config());
    app_ = new sg::app::Application(sg::app::assemble(sg::settings()));
    doc_ = new Json(sg::apidoc::describe(app_->routes, {app_->title, app_->root_path}));
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete env_;
    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    fs::remove_all(*scratch_, ec);
    delete scratch_;
    // The application keeps handlers alive for the process; it is not torn down.
  }
  static inline fs::path* scratch_ = nullptr;
  static inline sgtest::EnvGuard* env_ = nullptr;
  static inline sg::app::Application* app_ = nullptr;
  static inline Json* doc_ = nullptr;
};

TEST_F(Described, EveryRouteOfTheRouterAndNothingElse) {
  const Json& paths = (*doc_)["paths"];
  std::set<std::string> routed;
  std::set<std::string> left_out;
  for (const auto& route : app_->routes.all()) {
    for (const auto& m : route.methods) {
      std::string key = lower(m) + " " + route.path;
      if (!sg::apidoc::described(route)) {
        left_out.insert(key);
        continue;
      }
      routed.insert(key);
      ASSERT_TRUE(paths.contains(route.path)) << key;
      ASSERT_TRUE(paths[route.path].contains(lower(m))) << key;
      EXPECT_TRUE(paths[route.path][lower(m)].contains("summary")) << key << " has no catalog entry";
    }
  }
  std::set<std::string> in_doc;
  for (const auto& [path, item] : paths.items())
    for (const auto& [method, op] : item.items()) in_doc.insert(method + " " + path);
  EXPECT_EQ(in_doc, routed);
  // The static mount, the exposition and the description's own routes stay out.
  for (const char* key : {"get /web", "head /web", "get /metrics", "get /openapi.json", "get /docs"})
    EXPECT_TRUE(left_out.count(key)) << key;
}

// Walks the document and checks that every "$ref" names an existing component.
void check_refs(const Json& doc, const Json& node, const std::string& where) {
  if (node.is_object()) {
    if (auto it = node.find("$ref"); it != node.end()) {
      std::string ref = *it;
      const std::string prefix = "#/components/schemas/";
      ASSERT_EQ(ref.rfind(prefix, 0), 0u) << where;
      EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(prefix.size()))) << where << " " << ref;
    }
    for (const auto& [k, v] : node.items()) check_refs(doc, v, where + "/" + k);
  } else if (node.is_array()) {
    for (const auto& v : node) check_refs(doc, v, where);
  }
}

TEST_F(Described, DocumentStructure) {
  const Json& doc = *doc_;
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Stillglass Test");
  EXPECT_TRUE(doc["info"]["version"].is_string());
  EXPECT_EQ(doc["servers"], Json::parse(R"([{"url": "/lore"}])"));
  check_refs(doc, doc, "");

  std::set<std::string> ids;
  for (const auto& [path, item] : doc["paths"].items()) {
    EXPECT_EQ(path.front(), '/');
    for (const auto& [method, op] : item.items()) {
      std::string key = method + " " + path;
      EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << "duplicate id " << key;
      ASSERT_TRUE(op["responses"].is_object() && !op["responses"].empty()) << key;
      for (const auto& [code, resp] : op["responses"].items()) {
        EXPECT_EQ(code.size(), 3u) << key;
        EXPECT_TRUE(resp["description"].is_string()) << key << " " << code;
      }
      // Anything validated may answer the 422 shape.
      if (op.contains("requestBody") || op.contains("parameters")) {
        EXPECT_EQ(op["responses"]["422"]["content"]["application/json"]["schema"]["$ref"],
                  "#/components/schemas/HTTPValidationError") << key;
      }
      for (const auto& p : op.value("parameters", Json::array())) {
        EXPECT_TRUE(p["in"] == "query" || p["in"] == "path" || p["in"] == "header") << key;
        // A path parameter names one "{...}" segment of its path and is always required.
        if (p["in"] == "path") {
          EXPECT_NE(path.find("{" + p["name"].get<std::string>() + "}"), std::string::npos) << key;
          EXPECT_EQ(p["required"], true) << key;
        }
        EXPECT_TRUE(p["schema"].contains("type")) << key;
      }
      for (const auto& req : op.value("security", Json::array()))
        for (const auto& [scheme, scopes] : req.items())
          EXPECT_TRUE(doc["components"]["securitySchemes"].contains(scheme)) << key;
    }
  }
  const Json& v = doc["components"]["schemas"]["ValidationError"];
  EXPECT_EQ(v["required"], Json::parse(R"(["loc", "msg", "type"])"));
}

// Security and body shapes of the routes that need them, where the router has them.
TEST_F(Described, KeysSecretsAndBodies) {
  const Json& paths = (*doc_)["paths"];
  const Json& schemes = (*doc_)["components"]["securitySchemes"];
  struct Case {
    const char* method;
    const char* path;
    const char* scheme;   // nullptr: open
    const char* header;   // nullptr: a bearer token
    const char* body;     // request schema or nullptr
    bool limited;         // may answer 429
    bool closed = false;  // answers 403 while no token is set: the token is always required
  } cases[] = {
      {"post", "/ask", nullptr, nullptr, "AskRequest", true},
      {"post", "/ask/stream", nullptr, nullptr, "AskRequest", true},
      {"post", "/reindex", "OperatorToken", nullptr, nullptr, false},
      {"post", "/memory/link", "OperatorToken", nullptr, "LinkBody", false},
      {"post", "/memory/forget", "OperatorToken", nullptr, "ForgetBody", false},
      {"put", "/scrolls/{name}", "OperatorToken", nullptr, nullptr, false, true},
      {"delete", "/scrolls/{name}", "OperatorToken", nullptr, nullptr, false, true},
      {"get", "/memory/status", nullptr, nullptr, nullptr, false},
      {"get", "/api/healthz", nullptr, nullptr, nullptr, false},
      {"get", "/api/diag", "ApiKeyHeader", "x-api-key", nullptr, false},
      {"post", "/api/ask", "ApiKeyHeader", "x-api-key", "AskRequest", true},
      {"post", "/tg/webhook", "WebhookSecretHeader", "X-Telegram-Bot-Api-Secret-Token", "TelegramUpdate", false},
      {"get", "/insights/gaps", "OperatorToken", nullptr, nullptr, false, true},
      {"post", "/keeper/try", "OperatorToken", nullptr, "TryRequest", false, true},
  };
  for (const auto& c : cases) {
    if (!paths.contains(c.path)) continue;  // not routed in this build
    const Json& op = paths[c.path][c.method];
    if (c.scheme && !c.header) {
      // Open while no token is set: the empty requirement is the alternative; closed routes
      // have none.
      EXPECT_EQ(op["security"], Json::parse(std::string(R"([{")") + c.scheme +
                                            (c.closed ? R"(": []}])" : R"(": []}, {}])")))
          << c.path;
      EXPECT_EQ(schemes[c.scheme]["type"], "http");
      EXPECT_EQ(schemes[c.scheme]["scheme"], "bearer");
      EXPECT_TRUE(op["responses"]["401"]["headers"].contains("WWW-Authenticate")) << c.path;
    } else if (c.scheme) {
      EXPECT_EQ(op["security"], Json::parse(std::string(R"([{")") + c.scheme + R"(": []}])")) << c.path;
      EXPECT_EQ(schemes[c.scheme]["in"], "header");
      EXPECT_EQ(schemes[c.scheme]["name"], c.header);
      EXPECT_TRUE(op["responses"].contains("401")) << c.path;
    } else {
      EXPECT_FALSE(op.contains("security")) << c.path;
    }
    EXPECT_EQ(op["responses"].contains("429"), c.limited) << c.path;
    if (c.limited) {
      EXPECT_TRUE(op["responses"]["429"]["headers"].contains("Retry-After")) << c.path;
    }
    if (c.body) {
      EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"]["$ref"],
                std::string("#/components/schemas/") + c.body) << c.path;
    }
  }
  // A scroll is written as its Markdown text, and a save can be made safe with If-Match.
  const Json& put = paths["/scrolls/{name}"]["put"];
  EXPECT_EQ(put["requestBody"]["content"]["text/markdown"]["schema"]["type"], "string");
  EXPECT_EQ(put["responses"]["201"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ScrollSaved");
  EXPECT_TRUE(put["responses"]["200"]["headers"].contains("ETag"));
  for (const char* code : {"409", "412", "413", "503"}) EXPECT_TRUE(put["responses"].contains(code)) << code;
  EXPECT_EQ(paths["/scrolls/{name}"]["delete"]["parameters"][1]["name"], "If-Match");
  if (paths.contains("/tg/webhook")) {
    EXPECT_EQ(paths["/tg/webhook"]["post"]["tags"], Json::parse(R"(["telegram"])"));
  }
}

TEST(Servers, EmptyRootPathIsTheSiteRoot) {
  sg::web::Routes none;
  EXPECT_EQ(sg::apidoc::describe(none, {"t", ""})["servers"], Json::parse(R"([{"url": "/"}])"));
}

}  // namespace
