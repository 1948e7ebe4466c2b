/*
 * Tests the HTTP routes that add_memory_routes registers for linking identities, forgetting a
 * traveler and reporting status. The fixture wires the routes to a Registry and a lazily built
 * Memory on the same db_ file. It also passes ConversationRecords callbacks that record which
 * travelers had their conversations forgotten and which conversation moves a merge asked for.
 * call() dispatches a request by matching path and method in routes_.all(), with no server in
 * between. Tests then check the exact JSON responses, the tables through SQL, the raw bytes of the
 * database file and its log, and the metrics counters.
 */
#include "records/memory_routes.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "observe/metrics.h"
#include "records_fixture.h"

namespace {

using sg::Json;

class MemoryRoutesTest : public rectest::RecordsTest {
 protected:
  void SetUp() override {
    setenv("LEDGER_DB", db_.c_str(), 1);  // the status route reads it at each request
    // The first callback records the traveler id whose conversations are forgotten and returns a
    // fixed ForgottenRecords. The second records each (from, to) move of conversations that a link
    // merge asks for.
    sg::ConversationRecords conversations{
        [this](const std::string& tid) {
          forgotten_.push_back(tid);
          return sg::ForgottenRecords{1, 2};
        },
        [this](const std::string& from, const std::string& to) { moved_.emplace_back(from, to); }};
    // The memory is handed over as an accessor, so the Memory and its tables exist only once a
    // route or a test first asks for it.
    sg::add_memory_routes(routes_, {sg::Registry(db_), [this]() -> const sg::Memory& { return memory(); },
                                    conversations});
  }
  void TearDown() override { unsetenv("LEDGER_DB"); }

  // Scans every route for an exact path and method match and calls its handler. The scan throws
  // runtime_error when none matches, so a mistyped path fails the test. An HttpError the handler
  // throws passes through to the caller.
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
  // Sends the body as compact JSON and expects status 200 before parsing the reply.
  Json post(const std::string& path, const Json& body) {
    auto res = call("POST", path, sg::json::dump_compact(body));
    EXPECT_EQ(res.status, 200);
    return *sg::json::parse(res.body);
  }
  Json status() { return *sg::json::parse(call("GET", "/memory/status").body); }
  // Yields the status whether the handler returned a response or threw HttpError, so invalid
  // bodies can be checked for 422 either way.
  int status_of(const std::string& path, const std::string& body) {
    try {
      return call("POST", path, body).status;
    } catch (const sg::web::HttpError& e) {
      return e.status;
    }
  }

  // The main database's bytes, log included.
  std::string file_bytes() const {
    std::string all;
    // With write-ahead journaling, recent writes may still sit in the -wal file rather than in the
    // main file, so both are read. Text absent from both is gone from disk.
    for (const std::string& f : {db_, db_ + "-wal"}) {
      std::ifstream in(f, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  int64_t count(const std::string& sql) { return rectest::scalar(db_, sql).get<int64_t>(); }

  sg::web::Routes routes_;
  // Made on first use: it creates the tables, which one test needs absent.
  const sg::Memory& memory() {
    if (!memory_) memory_.emplace(db_);
    return *memory_;
  }
  std::optional<sg::Memory> memory_;
  std::vector<std::string> forgotten_;  // travelers whose conversations were forgotten
  std::vector<std::pair<std::string, std::string>> moved_;
};

// Each token as a caller asks with it, then forgotten hard with the same token (or the
// registry's own form of the same identity): the traveler the asks were keyed by loses its
// conversations, user memory and rows, and its questions leave the file; a bystander keeps all.
TEST_F(MemoryRoutesTest, HardForgetReachesTheTravelerAsksKeyedInEveryTokenForm) {
  // "zed" is not a provider token, so it is its own traveler id; that is the user_id the bystander
  // checks below rely on.
  const sg::Memory::User bystander = memory().resolve_user("zed");
  memory().update_after_run(bystander.id, "Where does the heron sleep", "a", 0.5);
  struct Case {
    const char* asked_as;
    const char* forgotten_as;
  } cases[] = {
      {"alice", "alice"},
      {"Mira of the Reeds", "Mira of the Reeds"},  // a name typed on the web page
      {"tg:Nadia", "tg:Nadia"},
      {"tg:Nadia2", "tg:id=Nadia2"},  // the registry's spelling of the same identity
      {"tg:id=Omar", "tg:id=Omar"},
      {"x:Bob", "x:Bob"},
      {"x:@Carla", "x:@Carla"},
      {"w:0xAbC", "w:0xAbC"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"fp:0123456789abcdef01234567", "fp:0123456789abcdef01234567"},
  };
  // For each token: the test resolves it and asks once with the marker word "Quillfeather", then
  // forgets hard under the second spelling. It then checks that the conversation callback got the
  // asked traveler and that no table keeps a row for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked_as);
    const sg::Memory::User asked = memory().resolve_user(c.asked_as);
    memory().update_after_run(asked.id, std::string("Quillfeather asks as ") + c.asked_as, "a", 0.5);
    forgotten_.clear();
    post("/memory/forget", Json{{"user", c.forgotten_as}, {"hard", true}});
    EXPECT_NE(std::find(forgotten_.begin(), forgotten_.end(), asked.id), forgotten_.end());
    const std::string tid = "'" + asked.id + "'";
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_memory WHERE user_id = " + tid), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM profiles WHERE traveler_id = " + tid), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE traveler_id = " + tid), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM travelers WHERE id = " + tid), 0);
    // Resolving again after the forget gives a fresh profile, so the one interaction from the ask
    // is gone.
    EXPECT_NE(memory().resolve_user(c.asked_as).profile["interactions"], 1);
  }
  // The marker must be gone from the file and its log after all the hard forgets, while the
  // bystander's question and its one interaction remain.
  EXPECT_EQ(file_bytes().find("Quillfeather"), std::string::npos);
  EXPECT_EQ(count("SELECT interactions FROM user_memory WHERE user_id = 'zed'"), 1);
  EXPECT_NE(file_bytes().find("heron"), std::string::npos);
}

// Forgetting a token no ask used creates nothing of the traveler memory's and reaches only the
// registry's traveler.
TEST_F(MemoryRoutesTest, HardForgetOfAnUnknownTokenLeavesNothing) {
  // The callback must get exactly the registry traveler id in the reply. Zero counts in status
  // show that no traveler, identity or profile was left behind, and find_user shows the memory
  // made no user.
  auto hard = post("/memory/forget", Json{{"user", "tg:Stranger"}, {"hard", true}});
  EXPECT_EQ(forgotten_, std::vector<std::string>{hard["traveler_id"].get<std::string>()});
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":0,\"identities\":0,\"profiles\":0}");
  EXPECT_FALSE(memory().find_user("tg:Stranger"));
}

TEST_F(MemoryRoutesTest, LinkFilesTheMergedTravelersConversationsUnderTheCurrentOne) {
  const std::string bob = memory().resolve_user("tg:Bob").id;  // the identity telegram/Bob
  // Linking tg:id=Bob to alice merges Bob's traveler into the current one, and every conversation
  // move must go from Bob's id to the returned traveler id.
  auto linked = post("/memory/link", Json{{"current", "alice"}, {"link", "tg:id=Bob"}});
  ASSERT_EQ(linked["merged"], true);
  ASSERT_FALSE(moved_.empty());
  for (const auto& [from, to] : moved_) {
    EXPECT_EQ(from, bob);
    EXPECT_EQ(to, linked["traveler_id"]);
  }
  // Asks as tg:Bob now key the current traveler, where Bob's conversations went.
  EXPECT_EQ(memory().resolve_user("tg:Bob").id, linked["traveler_id"]);
  // A second identical link finds both already on one traveler and moves nothing.
  moved_.clear();
  post("/memory/link", Json{{"current", "alice"}, {"link", "tg:id=Bob"}});
  EXPECT_TRUE(moved_.empty());
}

TEST_F(MemoryRoutesTest, LinkingANewTokenMergesItIntoTheCurrentTraveler) {
  // The raw body is compared as text, so the key order of the reply is checked too.
  auto res = call("POST", "/memory/link", R"({"current": "tg:id=1", "link": "x:@Bob"})");
  auto body = *sg::json::parse(res.body);
  const std::string tid = body["traveler_id"];
  EXPECT_EQ(res.body,
            "{\"ok\":true,\"traveler_id\":\"" + tid + "\",\"merged\":true,\"linked\":\"x:@Bob\"}");
  // The registry finds the linked handle when it is looked up in lower case and without the @.
  EXPECT_EQ(sg::Registry(db_).resolve_traveler(sg::parse_user_token("x:bob")).traveler_id, tid);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":2,\"profiles\":1}");

  // Linking in the reverse direction finds both tokens already on one traveler: merged is false
  // and the counts stay at one traveler, two identities and one profile.
  auto again = post("/memory/link", Json{{"current", "x:@Bob"}, {"link", "tg:id=1"}});
  EXPECT_EQ(again["traveler_id"], tid);
  EXPECT_EQ(again["merged"], false);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":2,\"profiles\":1}");
}

TEST_F(MemoryRoutesTest, SoftAndHardForget) {
  // A soft forget of a new token answers hard false and leaves the traveler, its identity and its
  // profile in place. A second soft forget finds the same traveler.
  auto soft = post("/memory/forget", Json{{"user", "fp:abc"}});
  EXPECT_EQ(sg::json::dump_compact(soft),
            "{\"ok\":true,\"traveler_id\":" + soft["traveler_id"].dump() + ",\"hard\":false}");
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":1,\"identities\":1,\"profiles\":1}");
  auto again = post("/memory/forget", Json{{"user", "fp:abc"}, {"hard", false}});
  EXPECT_EQ(again["traveler_id"], soft["traveler_id"]);

  // The hard forget removes all three rows. Linking the token to itself afterwards builds a new
  // traveler with a different id.
  auto hard = post("/memory/forget", Json{{"user", "fp:abc"}, {"hard", true}});
  EXPECT_EQ(hard["traveler_id"], soft["traveler_id"]);
  EXPECT_EQ(hard["hard"], true);
  EXPECT_EQ(sg::json::dump_compact(status()), "{\"travelers\":0,\"identities\":0,\"profiles\":0}");
  auto after = post("/memory/link", Json{{"current", "fp:abc"}, {"link", "fp:abc"}});
  EXPECT_NE(after["traveler_id"], soft["traveler_id"]);
}

// Each body either lacks a field, has a field of the wrong type, is not JSON, or holds a NUL
// character. All must give 422 without moving the memory_link request counter, while one valid
// link moves it by exactly one.
TEST_F(MemoryRoutesTest, InvalidBodiesAre422AndNotTracked) {
  auto& requests = sg::metrics::requests_total().labels({"memory_link"});
  const double before = requests.value();
  const std::pair<const char*, const char*> cases[] = {
      {"/memory/link", R"({"current": "a"})"},
      {"/memory/link", R"({"current": "a", "link": ["b"]})"},
      {"/memory/link", "not json"},
      {"/memory/forget", R"({"hard": true})"},
      {"/memory/forget", R"({"user": "a", "hard": "maybe"})"},
      {"/memory/link", R"({"current": "a\u0000b", "link": "b"})"},
      {"/memory/link", R"({"current": "a", "link": "\u0000"})"},
      {"/memory/forget", R"({"user": "tg:\u0000", "hard": true})"},
  };
  for (const auto& [path, body] : cases) EXPECT_EQ(status_of(path, body), 422) << body;
  EXPECT_EQ(requests.value(), before);

  post("/memory/link", Json{{"current", "a"}, {"link", "b"}});
  EXPECT_EQ(requests.value(), before + 1);
}

TEST_F(MemoryRoutesTest, StatusFailsWithoutTablesAndCountsAFailure) {
  auto& failures = sg::metrics::failures_total().labels({"memory_status"});
  const double before = failures.value();
  // No Memory has been built, so the tables do not exist. The status route throws, and the
  // memory_status failure counter rises by one.
  EXPECT_ANY_THROW(call("GET", "/memory/status"));
  EXPECT_EQ(failures.value(), before + 1);
  // The route never creates the tables.
  EXPECT_EQ(rectest::scalar(db_, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

}  // namespace
