/*
 * Tests OperatorGuard, which protects operator routes with a bearer token. Each refusal gives a
 * 401 with a WWW-Authenticate header and writes one JSON event line to stdout. It also raises
 * auth_failures_total, labelled by route and by a reason that names the first check that failed.
 * Without a configured token, routes marked Open pass and routes marked Closed get a 403. Also
 * tested are loopback_host and the start-up warnings from announce.
 */
#include "security/operator_guard.h"

#include <gtest/gtest.h>

#include "observe/metrics.h"

namespace {

using sg::security::Access;
using sg::security::OperatorGuard;

// The token mixes cases so that an upper-cased copy can test that comparison is case-sensitive.
constexpr const char* kOperatorToken = "op-7f3c9a-Token";

// nullopt leaves the header out entirely (reason "missing"), while an empty string sends it
// present but empty (reason "scheme").
sg::web::Request guard_request(std::optional<std::string> authorization) {
  sg::web::Request r;
  r.method = "POST";
  r.path = "/memory/forget";
  if (authorization) r.headers.emplace_back("authorization", *authorization);
  return r;
}

// The counter is keyed by route and reason, so each case reads only the slot it expects to move.
double auth_failures(const std::string& reason) {
  return sg::metrics::auth_failures_total().labels({"/memory/forget", reason}).value();
}

TEST(OperatorGuard, BearerTokenIsRequiredWhenSet) {
  const OperatorGuard guard{std::string(kOperatorToken)};
  ASSERT_TRUE(guard.configured());
  const std::string t = kOperatorToken;
  struct Case {
    std::optional<std::string> header;
    // Reasons in check order: "missing" (no header), "scheme" (no Bearer scheme with a separator,
    // matched in any case), "empty" (nothing after the scheme, whitespace trimmed), and "mismatch"
    // (anything else, including a prefix, an extra character, a repeated token or 10 KiB of text).
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"Bearer " + t, nullptr},
      {"bearer " + t, nullptr},      // the scheme is case-insensitive
      {"BEARER \t" + t + "  ", nullptr},
      {std::nullopt, "missing"},
      {"", "scheme"},
      {t, "scheme"},
      {"Basic " + t, "scheme"},
      {"Bearer" + t, "scheme"},
      {"Bearer", "empty"},
      {"Bearer    ", "empty"},
      {"Bearer " + t.substr(0, t.size() - 1), "mismatch"},
      {"Bearer " + t + "x", "mismatch"},
      {"Bearer OP-7F3C9A-TOKEN", "mismatch"},  // the token itself is case-sensitive
      {"Bearer " + t + " " + t, "mismatch"},
      {"Bearer " + std::string(10 * 1024, 'a'), "mismatch"},
  };
  for (const auto& c : cases) {
    // The label is cut to 40 characters so the 10 KiB case does not flood failure messages.
    const std::string label = c.header.value_or("(none)").substr(0, 40);
    const double before = c.reason ? auth_failures(c.reason) : 0;
    // Stdout is captured because refusals print an event line; an accepted request must print
    // nothing at all.
    testing::internal::CaptureStdout();
    const auto refused = guard.check(guard_request(c.header), "/memory/forget");
    const std::string out = testing::internal::GetCapturedStdout();
    if (!c.reason) {
      EXPECT_FALSE(refused) << label;
      EXPECT_EQ(out, "") << label;
      continue;
    }
    ASSERT_TRUE(refused) << label;
    EXPECT_EQ(refused->status, 401) << label;
    EXPECT_EQ(refused->body, R"({"detail":"Operator token required"})");
    EXPECT_EQ(refused->headers, (sg::web::Pairs{{"WWW-Authenticate", "Bearer"}})) << label;
    // The event line has a fixed shape with the reason at the end; the token itself never appears
    // in it.
    EXPECT_EQ(out, std::string(R"({"evt": "security.auth_fail", "route": "/memory/forget", "reason": ")") +
                       c.reason + "\"}\n")
        << label;
    EXPECT_EQ(auth_failures(c.reason), before + 1) << label;
  }
}

TEST(OperatorGuard, WithoutATokenOriginalRoutesStayOpenAndAddedOnesAreClosed) {
  // An unset token and an empty token are both treated as unconfigured.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const OperatorGuard guard(token);
    EXPECT_FALSE(guard.configured());
    for (const auto& header : {std::optional<std::string>(), std::optional<std::string>("Bearer anything")}) {
      // An Open route passes with or without a header; a Closed route is refused with 403 and an
      // instruction, even when a bearer header is sent.
      EXPECT_FALSE(guard.check(guard_request(header), "/memory/forget", Access::Open));
      const auto refused = guard.check(guard_request(header), "/insights", Access::Closed);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, R"({"detail":"Set OPERATOR_TOKEN to use this route"})");
    }
  }
  // With a token, a closed route takes it like any other.
  const OperatorGuard guard{std::string(kOperatorToken)};
  // With a token set, a Closed route behaves like any guarded route: the right token passes, and
  // no header gives 401.
  EXPECT_FALSE(guard.check(guard_request(std::string("Bearer ") + kOperatorToken), "/insights", Access::Closed));
  testing::internal::CaptureStdout();
  // Stdout is captured only to swallow the refusal's event line.
  EXPECT_EQ(guard.check(guard_request(std::nullopt), "/insights", Access::Closed)->status, 401);
  testing::internal::GetCapturedStdout();
}

TEST(OperatorGuard, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"[::1]", true}, {"localhost", true},
      {"LocalHost", true}, {"::ffff:127.0.0.1", true}, {"0.0.0.0", false}, {"::", false}, {"", false},
      {"10.0.0.1", false}, {"example.org", false}, {"128.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(sg::security::loopback_host(host), want) << host;
}

// The warnings of the start: one line on standard error and one event each, never the token.
TEST(OperatorGuard, StartUpAnnouncesOpenRoutesAndAnEmptyToken) {
  // The expected warnings: an empty-token warning whenever the token is present but empty, and an
  // open-routes warning when the host is not loopback and no usable token is set.
  struct Case {
    const char* host;
    std::optional<std::string> token;
    bool empty_warning;
    bool open_warning;
  } cases[] = {
      {"127.0.0.1", std::nullopt, false, false},
      {"0.0.0.0", std::nullopt, false, true},
      {"0.0.0.0", std::string(""), true, true},
      {"127.0.0.1", std::string(""), true, false},
      {"0.0.0.0", std::string(kOperatorToken), false, false},
  };
  for (const auto& c : cases) {
    sg::CoreSettings s;
    s.HOST = c.host;
    s.OPERATOR_TOKEN = c.token;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sg::security::announce(s);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = std::string(c.host) + " / " + c.token.value_or("-");
    // Each warning must appear both as a JSON event on stdout and as text on stderr, and neither
    // stream may ever contain the token.
    EXPECT_EQ(out.find(R"({"evt": "config.warn", "setting": "OPERATOR_TOKEN")") != std::string::npos,
              c.empty_warning) << label << out;
    EXPECT_EQ(out.find(R"({"evt": "security.warn", "message": "operator routes are open")") != std::string::npos,
              c.open_warning) << label << out;
    EXPECT_EQ(err.find("operator routes are open") != std::string::npos, c.open_warning) << label << err;
    EXPECT_EQ(err.find("OPERATOR_TOKEN is empty") != std::string::npos, c.empty_warning) << label << err;
    EXPECT_EQ(out.find(kOperatorToken), std::string::npos);
    EXPECT_EQ(err.find(kOperatorToken), std::string::npos);
  }
}

}  // namespace
