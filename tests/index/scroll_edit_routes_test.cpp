// The statuses, headers and bodies of PUT and DELETE /scrolls/{name}, called as the server calls
// them. A program of its own: the operator token is process-wide, read once.
#include "index/scroll_edit_routes.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "index/scroll_routes.h"

namespace sg::index {
namespace {

using testing::TempRoot;

// The setenv call runs during static initialization, before any test or route reads the token, and
// each test that needs it asserts that the call succeeded.
constexpr const char* kEditToken = "edit-routes-token";
const bool kTokenSet = [] { return ::setenv("OPERATOR_TOKEN", kEditToken, 1) == 0; }();

class ScrollEditRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order, root, idx, ctl, writer, so the temporary root exists
  // before the index and the control that use its paths.
  ScrollEditRoutes() : idx(root.db()), ctl(idx, root.scrolls()) {
    writer = std::make_shared<ScrollWriter>(ctl, std::chrono::milliseconds(20));
  }

  // The answer of `method` on /scrolls/`name` with a writes-on (or off) route table.
  web::Response call(const std::string& method, const std::string& name, const std::string& body = "",
                     web::Pairs headers = {{"authorization", std::string("Bearer ") + kEditToken},
                                           {"content-type", "text/markdown"}},
                     bool writes_on = true) {
    // Each call builds a new route table; the call relies on add_scroll_edit_routes registering
    // PUT first and DELETE second.
    web::Routes routes;
    add_scroll_edit_routes(routes, writer, writes_on);
    web::Request req;
    req.method = method;
    req.path = "/scrolls/" + name;
    req.headers = std::move(headers);
    req.body = body;
    ::testing::internal::CaptureStdout();
    web::Response r;
    // Like the server, the helper turns any exception from a handler into its error response, so
    // refusals that throw still yield a status.
    try {
      r = routes.all()[method == "PUT" ? 0 : 1].handler(req);
    } catch (...) {
      r = web::error_response(std::current_exception());
    }
    ::testing::internal::GetCapturedStdout();
    return r;
  }
  static std::string header(const web::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    // The marker tells a missing header apart from an empty one.
    return "<none>";
  }

  TempRoot root;
  ScrollIndex idx;
  IndexControl ctl;
  std::shared_ptr<ScrollWriter> writer;
};

TEST_F(ScrollEditRoutes, AnswersOfAWriteAndARemoval) {
  ASSERT_TRUE(kTokenSet);
  // A scroll that did not exist answers 201, with the title taken from the heading, the series
  // from the name, and an etag equal to the ETag header.
  const auto created = call("PUT", "RIVO_L001", "# One\n\nfirst\n");
  EXPECT_EQ(created.status, 201);
  const Json j = json::parse(created.body).value_or(Json());
  EXPECT_EQ(j.dump(), Json({{"name", "RIVO_L001"}, {"title", "One"}, {"series", "RIVO_L"},
                            {"etag", header(created, "ETag")}}).dump());
  // The media type matches despite its case and its charset parameter, and an If-Match with the
  // current etag lets the replacement go through as 200.
  const auto replaced = call("PUT", "RIVO_L001", "# One again\n",
                             {{"authorization", std::string("Bearer ") + kEditToken},
                              {"content-type", "Text/Markdown; charset=utf-8"},
                              {"if-match", header(created, "ETag")}});
  EXPECT_EQ(replaced.status, 200) << replaced.body;

  const auto gone = call("DELETE", "RIVO_L001");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(gone.content_type, "");
  // A second removal of the same name finds nothing.
  const auto again = call("DELETE", "RIVO_L001");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"detail":"Scroll not found"})");
}

TEST_F(ScrollEditRoutes, RefusalsAnswerTheirStatus) {
  const web::Pairs auth = {{"authorization", std::string("Bearer ") + kEditToken}};
  const struct {
    const char* what;
    std::string name;
    std::string body;
    web::Pairs headers;
    int status;
    std::string in_body;
  } cases[] = {
      {"no token", "RIVO_L002", "# Two\n", {{"content-type", "text/markdown"}}, 401, "Operator token required"},
      {"no type", "RIVO_L002", "# Two\n", auth, 415, "text/markdown"},
      {"json", "RIVO_L002", "{}", {auth[0], {"content-type", "application/json"}}, 415, "text/markdown"},
      {"a dot", "RIVO.L2", "# Two\n", {auth[0], {"content-type", "text/markdown"}}, 422, R"("loc":["path","name"])"},
      {"not utf-8", "RIVO_L002", "# T\xffo\n", {auth[0], {"content-type", "text/markdown"}}, 422, R"("loc":["body"])"},
      {"no title", "RIVO_L002", "\n\n", {auth[0], {"content-type", "text/markdown"}}, 422, "needs a title"},
      {"too large", "RIVO_L002", "# Big\n" + std::string(kMaxScrollBytes, 'x'),
       {auth[0], {"content-type", "text/markdown"}}, 413, "at most 1 MiB"},
      {"stale", "RIVO_L002", "# Two\n", {auth[0], {"content-type", "text/markdown"}, {"if-match", "\"x\""}}, 412,
       "changed since"},
  };
  // Every case is a PUT that must be refused, and the body must contain the listed text.
  for (const auto& c : cases) {
    const auto r = call("PUT", c.name, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
  }
  EXPECT_EQ(call("DELETE", "RIVO_L002", "", {}).status, 401);
  // The file's absence shows that no refused PUT wrote anything to the scroll folder.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "lore-scrolls/RIVO_L002.md"));
}

TEST_F(ScrollEditRoutes, AHeldIndexAnswers503WithRetryAfter) {
  // While the test holds the index lock, both methods answer 503 with a Retry-After header instead
  // of waiting.
  ASSERT_TRUE(ctl.index_lock.try_lock());
  for (const char* method : {"PUT", "DELETE"}) {
    const auto r = call(method, "RIVO_L003", "# Three\n");
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(header(r, "Retry-After"), kRetryAfterSeconds) << method;
  }
  // The lock is released so that the fixture's teardown does not meet a held lock.
  ctl.index_lock.unlock();
}

TEST_F(ScrollEditRoutes, AReadOnlyReplicaRefusesAfterTheToken) {
  for (const char* method : {"PUT", "DELETE"}) {
    const auto off = call(method, "RIVO_L004", "# Four\n",
                          {{"authorization", std::string("Bearer ") + kEditToken}, {"content-type", "text/markdown"}},
                          false);
    // With writes off, a valid token still yields 403, and the same call without a token yields
    // 401, so the token is checked first.
    EXPECT_EQ(off.status, 403) << method;
    EXPECT_EQ(json::parse(off.body).value_or(Json())["detail"], kWritesOff) << method;
    EXPECT_EQ(call(method, "RIVO_L004", "# Four\n", {{"content-type", "text/markdown"}}, false).status, 401) << method;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "lore-scrolls/RIVO_L004.md"));
}

}  // namespace
}  // namespace sg::index
