// The operator token and the per-client ask limit end to end: the real binary on loopback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace security_e2e {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

constexpr const char* kOpToken = "op-Tk9-e2e-7Hq2";
constexpr const char* kFarewell = R"({"user": "rate-tester", "question": "thank you"})";

Json parsed(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

// The value of one exposition sample, or 0 when absent.
double metric(const Service& svc, const std::string& series) {
  const std::string expo = svc.get("/metrics").body;
  const size_t pos = expo.find("\n" + series + " ");
  if (pos == std::string::npos) return 0;
  const size_t start = pos + series.size() + 2;
  return std::stod(expo.substr(start, expo.find('\n', start) - start));
}

bool output_contains(const Service& svc, const std::string& needle) {
  for (const auto& l : svc.lines())
    if (l.find(needle) != std::string::npos) return true;
  return svc.stderr_text().find(needle) != std::string::npos;
}

void write_security_scrolls(const TempRoot& root) {
  root.write("lore-scrolls/RIVO_L301.md", "# Lantern\n\nThe lantern burns beside the pond.\n");
  root.write("lore-scrolls/RIVO_QA301.md", "# Keepers\n\nWho keeps the lantern? The keepers.\n");
}

Json memory_counts(const Service& svc) { return parsed(svc.get("/memory/status")); }

// Every guarded route refuses each bad Authorization header, changes nothing while refusing,
// and works with the token; status routes stay open.
TEST(OperatorToken, GuardedRoutesNeedTheBearerToken) {
  TempRoot root;
  write_security_scrolls(root);
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"OPERATOR_TOKEN", kOpToken}, {"API_KEY", "k-1"}});
  const std::string good = std::string("Authorization: Bearer ") + kOpToken;

  struct Route {
    std::string target;
    std::string body;
  } routes[] = {
      {"/memory/link", R"({"current": "tg:id=100", "link": "tg:id=101"})"},
      {"/memory/forget", R"({"user": "tg:id=100", "hard": true})"},
      {"/reindex", ""},
      {"/reindex?background=true", ""},
      {"/reindex?pattern=*.md&background=false", ""},
      {"/reindex?background=maybe", ""},  // refused before the query is read
      {"/memory/link", R"({"current": 5})"},  // refused before the body is read
  };
  struct Bad {
    std::vector<std::string> headers;
    const char* reason;
  } bad[] = {
      {{}, "missing"},
      {{"Authorization: Bearer wrong-token"}, "mismatch"},
      {{std::string("Authorization: Basic ") + kOpToken}, "scheme"},
      {{std::string("Authorization: ") + kOpToken}, "scheme"},
      {{"Authorization: Bearer "}, "empty"},
      {{"Authorization: Bearer " + std::string(10 * 1024, 'z')}, "mismatch"},
  };
  size_t refusals = 0;
  for (const auto& route : routes) {
    for (const auto& b : bad) {
      HttpResult r = svc.post(route.target, route.body, b.headers);
      EXPECT_EQ(r.status, 401) << route.target << " " << b.reason;
      EXPECT_EQ(r.body, R"({"detail":"Operator token required"})") << route.target;
      EXPECT_EQ(r.header("www-authenticate"), "Bearer") << route.target;
      ++refusals;
    }
  }
  // Nothing happened while refusing: no traveler made, no load started.
  EXPECT_EQ(memory_counts(svc)["travelers"], 0);
  EXPECT_FALSE(output_contains(svc, "reindex.start"));

  // Each refusal left one trace naming its route and reason, never the token.
  ASSERT_TRUE(svc.wait_for_count({"\"evt\": \"security.auth_fail\""}, refusals));
  EXPECT_TRUE(svc.wait_for_line(R"({"evt": "security.auth_fail", "route": "/memory/forget", "reason": "scheme"})"));
  EXPECT_EQ(metric(svc, R"(sgl_auth_failures_total{route="/reindex",reason="missing"})"), 4);
  EXPECT_EQ(metric(svc, R"(sgl_auth_failures_total{route="/memory/link",reason="mismatch"})"), 4);

  // With the token each route does its work.
  HttpResult link = svc.post("/memory/link", R"({"current": "tg:id=100", "link": "tg:id=101"})", {good});
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(parsed(link)["merged"], true);
  EXPECT_EQ(memory_counts(svc)["identities"], 2);
  HttpResult forget = svc.post("/memory/forget", R"({"user": "tg:id=100", "hard": true})",
                               {"authorization: bearer " + std::string(kOpToken)});
  ASSERT_EQ(forget.status, 200) << forget.body;
  EXPECT_EQ(memory_counts(svc)["travelers"], 0);
  HttpResult reindex = svc.post("/reindex", "", {good});
  ASSERT_EQ(reindex.status, 200) << reindex.body;
  EXPECT_EQ(parsed(reindex)["added_this_run"], 2);
  EXPECT_EQ(svc.post("/reindex?background=maybe", "", {good}).status, 422);

  // Read-only status routes stay open.
  for (const char* open : {"/health", "/reindex/status", "/index/stats", "/memory/status", "/status",
                           "/heartbeat", "/ledger/summary", "/metrics"})
    EXPECT_EQ(svc.get(open).status, 200) << open;

  // The diagnostics say a token is set, not what it is.
  HttpResult diag = svc.get("/api/diag", {"x-api-key: k-1"});
  EXPECT_EQ(parsed(diag)["security"]["operator_token"], "***") << diag.body;
  EXPECT_FALSE(output_contains(svc, kOpToken));
  EXPECT_EQ(diag.body.find(kOpToken), std::string::npos);
}

// The token read from a file; an empty OPERATOR_TOKEN counts as unset and says so; open
// operator routes on a public address are announced.
TEST(OperatorToken, FileEmptyValueAndOpenRoutesWarning) {
  TempRoot root;
  const std::string file = root.write("secrets/op-token", std::string(kOpToken) + "\n");
  {
    Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"OPERATOR_TOKEN_FILE", file}, {"HOST", "0.0.0.0"}});
    EXPECT_EQ(svc.post("/reindex", "").status, 401);
    EXPECT_EQ(svc.post("/reindex", "", {std::string("Authorization: Bearer ") + kOpToken}).status, 200);
    EXPECT_FALSE(output_contains(svc, "operator routes are open"));
    EXPECT_FALSE(output_contains(svc, kOpToken));
  }
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"OPERATOR_TOKEN", ""}, {"HOST", "0.0.0.0"}});
  EXPECT_EQ(svc.post("/reindex", "").status, 200);  // open, as without a token
  EXPECT_EQ(svc.post("/memory/forget", R"({"user": "x"})").status, 200);
  EXPECT_TRUE(svc.wait_for_line(R"({"evt": "config.warn", "setting": "OPERATOR_TOKEN")"));
  EXPECT_TRUE(svc.wait_for_line(R"({"evt": "security.warn", "message": "operator routes are open", "host": "0.0.0.0"})"));
  EXPECT_NE(svc.stderr_text().find("OPERATOR_TOKEN is empty and counts as unset"), std::string::npos);
  EXPECT_NE(svc.stderr_text().find("operator routes are open"), std::string::npos);
}

TEST(OperatorToken, BadTokenSettingsStopTheStart) {
  TempRoot root;
  const std::string file = root.write("op-token", "abc");
  const Service::Env cases[] = {
      {{"OPERATOR_TOKEN", "abc"}, {"OPERATOR_TOKEN_FILE", file}},
      {{"OPERATOR_TOKEN_FILE", root / "missing"}},
      {{"TRUSTED_PROXIES", "proxy.internal"}},
      {{"ASK_RATE_PER_MIN", "lots"}},
  };
  for (const auto& env : cases) {
    Service::Env full = env;
    full["DISABLE_STARTUP_INDEX"] = "1";
    try {
      Service svc(root.path(), full);
      ADD_FAILURE() << "started with " << env.begin()->first;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(env.rbegin()->first), std::string::npos) << e.what();
    }
  }
}

// ---- the ask limit --------------------------------------------------------------------

// The refusal's wait, checked against its header; 0 when the answer is no refusal.
long long refused_for(const HttpResult& r) {
  if (r.status != 429) return 0;
  const std::string detail = parsed(r)["detail"].get<std::string>();
  const std::string prefix = "Too many questions; try again in ";
  EXPECT_EQ(detail.rfind(prefix, 0), 0u) << detail;
  const long long n = std::stoll(detail.substr(prefix.size()));
  EXPECT_EQ(detail, prefix + std::to_string(n) + " s");
  EXPECT_EQ(r.header("retry-after"), std::to_string(n));
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 30);  // one ask's share of a minute at 2 a minute
  return n;
}

TEST(AskRate, EachClientAsksItsCountThenWaits) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"ASK_RATE_PER_MIN", "2"}, {"API_KEY", "k-2"}});
  EXPECT_EQ(svc.post("/ask", kFarewell).status, 200);
  EXPECT_EQ(svc.post("/ask/stream", kFarewell).status, 200);
  // Past the count every ask route refuses, whatever the caller claims to be.
  const HttpResult refused[] = {
      svc.post("/ask", kFarewell),
      svc.post("/ask/stream", kFarewell),
      svc.post("/api/ask", kFarewell, {"x-api-key: k-2"}),
      svc.post("/ask", kFarewell, {"X-Forwarded-For: 198.51.100.7"}),  // no trusted proxy
      svc.post("/ask", kFarewell, {"X-Stillglass-Internal: guessed"}),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_GT(refused_for(r), 0);
  }
  EXPECT_EQ(metric(svc, "sgl_rate_limited_total"), 5);
  // Other routes are not counted.
  EXPECT_EQ(svc.get("/health").status, 200);
  EXPECT_EQ(svc.post("/memory/forget", R"({"user": "x"})").status, 200);
}

TEST(AskRate, ThroughATrustedProxyEachForwardedClientCounts) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"ASK_RATE_PER_MIN", "2"},
                            {"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"}});
  auto ask_as = [&](const std::string& forwarded) {
    return svc.post("/ask", kFarewell, {"X-Forwarded-For: " + forwarded});
  };
  struct Step {
    std::string forwarded;
    bool admitted;
  } steps[] = {
      {"198.51.100.1", true},
      {"198.51.100.1", true},
      {"198.51.100.1", false},
      {"198.51.100.2", true},                 // another client
      {"198.51.100.2, 198.51.100.1", false},  // the nearest untrusted entry is the client
      {"198.51.100.1, 10.0.0.9", false},      // through a second trusted proxy
      {"2001:db8:5:6::1", true},
      {"2001:db8:5:6::2", true},              // the same /64
      {"2001:db8:5:6:ffff::3", false},
      {"2001:db8:5:7::1", true},              // the next /64
  };
  for (const auto& s : steps) {
    HttpResult r = ask_as(s.forwarded);
    EXPECT_EQ(r.status, s.admitted ? 200 : 429) << s.forwarded << " " << r.body;
    if (!s.admitted) refused_for(r);
  }
  // Without the header the proxy itself is the client, with a budget of its own.
  EXPECT_EQ(svc.post("/ask", kFarewell).status, 200);
}

TEST(AskRate, OffByDefault) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
  for (int i = 0; i < 12; ++i) ASSERT_EQ(svc.post("/ask", kFarewell).status, 200) << i;
  EXPECT_EQ(metric(svc, "sgl_rate_limited_total"), 0);
}

}  // namespace security_e2e
