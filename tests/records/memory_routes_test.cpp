#include "records/memory_routes.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "observe/metrics.h"
#include "records_fixture.h"

namespace {

using sg::Json;

class MemoryRoutesTest : public rectest::RecordsTest {
 protected:
  void SetUp() override {
    setenv("LEDGER_DB", db_.c_str(), 1);  // the status route reads it at each request
    sg::add_memory_routes(routes_, sg::Registry(db_));
  }
  void TearDown() override { unsetenv("LEDGER_DB"); }

  sg::web::Response call(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    for (const auto& r : routes_.all()) {
      if (r.path != path) continue;
      for (const auto& m : r.methods) {
        if (m != method) continue;
        sg::web::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        req.headers = {{"content-type", "application/json"}};
        return r.handler(req);
      }
    }
    throw std::runtime_error("no route " + method + " " + path);
  }
  Json post(const std::string& path, const Json& body) {
    auto res = call("POST", path, sg::json::dump_compact(body));
    EXPECT_EQ(res.status, 200);
    return *sg::json::parse(res.body);
  }
  Json status() { return *sg::json::parse(call("GET", "/memory/status").body); }
  int status_of(const std::string& path, const std::string& body) {
    try {
      return call("POST", path, body).status;
    } catch (const sg::web::HttpError& e) {
      return e.status;
    }
  }

  sg::web::Routes routes_;
};

TEST_F(MemoryRoutesTest, LinkingANewTokenMergesItIntoTheCurrentTraveler) {
  auto res = call("POST", "/memory/link", R"({"current": "tg:id=1", "link": "x:@Bob"})");
  auto body = *sg::json::parse(res.body);
  const std::string tid = body["traveler_id"];
  EXPECT_EQ(res.body,
            "{\"ok\":true,\"traveler_id\":\"" + tid + "\",\"merged\":true,\"linked\":\"x:@Bob\"}");
  EXPECT_EQ(sg::Registry(db_).resolve_traveler(sg::parse_user_token("x:bob")).traveler_id, tid);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":2,\"profiles\":1}");

  auto again = post("/memory/link", Json{{"current", "x:@Bob"}, {"link", "tg:id=1"}});
  EXPECT_EQ(again["traveler_id"], tid);
  EXPECT_EQ(again["merged"], false);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":2,\"profiles\":1}");
}

TEST_F(MemoryRoutesTest, SoftAndHardForget) {
  auto soft = post("/memory/forget", Json{{"user", "fp:abc"}});
  EXPECT_EQ(sg::json::dump_compact(soft),
            "{\"ok\":true,\"traveler_id\":" + soft["traveler_id"].dump() + ",\"hard\":false}");
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":1,\"profiles\":1}");
  auto again = post("/memory/forget", Json{{"user", "fp:abc"}, {"hard", false}});
  EXPECT_EQ(again["traveler_id"], soft["traveler_id"]);

  auto hard = post("/memory/forget", Json{{"user", "fp:abc"}, {"hard", true}});
  EXPECT_EQ(hard["traveler_id"], soft["traveler_id"]);
  EXPECT_EQ(hard["hard"], true);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":0,\"identities\":0,\"profiles\":0}");
  auto after = post("/memory/link", Json{{"current", "fp:abc"}, {"link", "fp:abc"}});
  EXPECT_NE(after["traveler_id"], soft["traveler_id"]);
}

TEST_F(MemoryRoutesTest, InvalidBodiesAre422AndNotTracked) {
  auto& requests = sg::metrics::requests_total().labels({"memory_link"});
  const double before = requests.value();
  const std::pair<const char*, const char*> cases[] = {
      {"/memory/link", R"({"current": "a"})"},
      {"/memory/link", R"({"current": "a", "link": ["b"]})"},
      {"/memory/link", "not json"},
      {"/memory/forget", R"({"hard": true})"},
      {"/memory/forget", R"({"user": "a", "hard": "maybe"})"},
  };
  for (const auto& [path, body] : cases) EXPECT_EQ(status_of(path, body), 422) << body;
  EXPECT_EQ(requests.value(), before);

  post("/memory/link", Json{{"current", "a"}, {"link", "b"}});
  EXPECT_EQ(requests.value(), before + 1);
}

TEST_F(MemoryRoutesTest, StatusFailsWithoutTablesAndCountsAFailure) {
  auto& failures = sg::metrics::failures_total().labels({"memory_status"});
  const double before = failures.value();
  EXPECT_ANY_THROW(call("GET", "/memory/status"));
  EXPECT_EQ(failures.value(), before + 1);
  // The route never creates the tables.
  EXPECT_EQ(rectest::scalar(db_, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

}  // namespace
