// The conversation store on both back ends: each case runs on a SQLite file and on a fresh
// PostgreSQL database (skipped when no server can start, except under scripts/test).
#include "enrich/conversation_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "enrich/conversation_weaver.h"
#include "support/pg_server.h"
#include "util/sqlite.h"

namespace store_backends {

using sg::Json;

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

class ConversationBackends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      SG_PG_SERVER_OR_SKIP(pg);
      location_ = pg->new_database();
    } else {
      char tmpl[] = "/tmp/sg-conv-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      location_ = dir_ + "/conversation_context.db";
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool on_pg() const { return sg::pg::is_pg_url(location_); }

  void add(sg::ConversationStore& store, const std::string& key, const std::string& tid,
           const std::string& q, Json words = Json::array()) {
    const Json intent = "ask", harmony = 0.5, temporal = Json{{"phase", "dusk"}};
    const Json analysis = Json{{"symbols_found", std::move(words)}};
    store.add_turn({key, tid, q, "answer to " + q, intent, harmony, temporal, analysis}, [] {});
  }

  // Moves every stored turn `hours` into the past, with each back end's own date arithmetic.
  void age_turns(int hours) {
    const std::string h = std::to_string(hours);
    if (on_pg()) {
      sg::pg::Conn c(location_);
      c.exec("UPDATE conversation_history SET created_at = created_at - INTERVAL '" + h + " hours'");
    } else {
      sg::sql::Db db(location_);
      db.exec("UPDATE conversation_history SET created_at = datetime(created_at, '-" + h + " hours')");
    }
  }

  std::string dir_;
  std::string location_;
};

TEST_P(ConversationBackends, TurnsWordsForgetAndExpiry) {
  sg::ConversationStore store(location_);
  const std::string mine = "t1#" + kHex32, other = "t1#x#" + kHex32;
  add(store, mine, "t1", "first", Json::array({"pond", "leaf"}));
  add(store, mine, "t1", "second", Json::array({"pond"}));
  const std::string odd = "q\"uote\\d";  // a quote and a backslash
  add(store, mine, "t1", "third", Json::array({odd, odd, odd}));
  add(store, other, "t1#x", "someone else's");
  add(store, "t1", "t1", "from before conversations had ids");

  const sg::History two = store.newest_turns(mine, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["query"], "second");  // oldest first, the later of a second is newer
  EXPECT_EQ(two[1]["query"], "third");
  EXPECT_EQ(two[1]["response"], "answer to third");
  EXPECT_EQ(two[1]["intent"], "ask");
  EXPECT_EQ(two[1]["harmony_score"], 0.5);
  EXPECT_EQ(two[1]["temporal_context"], (Json{{"phase", "dusk"}}));
  EXPECT_EQ(two[1]["timestamp"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(store.newest_turns(mine, -1).size(), 3u);
  const Json profile = store.word_profile("t1");
  EXPECT_EQ(sg::json::dump(profile), "{\"q\\\"uote\\\\d\": 3, \"pond\": 2, \"leaf\": 1}");

  add(store, mine, "t1", "Quillfeather Ostrander walks the weir");
  const auto gone = store.forget_traveler("t1");
  EXPECT_EQ(gone.turns, 5);
  EXPECT_EQ(gone.words, 3);
  if (!on_pg()) {
    // Gone from the file and its log, not only from the table.
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(f.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find("Quillfeather"), std::string::npos) << f.path();
    }
  }
  EXPECT_TRUE(store.newest_turns(mine, 10).empty());
  EXPECT_TRUE(store.newest_turns("t1", 10).empty());
  EXPECT_EQ(store.newest_turns(other, 10).size(), 1u);  // "t1#x" is another traveler
  EXPECT_EQ(store.word_profile("t1"), Json::object());

  age_turns(5);
  store.drop_expired();
  EXPECT_EQ(store.newest_turns(other, 10).size(), 1u);  // 5 hours old: kept
  age_turns(2);
  store.drop_expired();
  EXPECT_TRUE(store.newest_turns(other, 10).empty());  // 7 hours old: gone
}

// A merged traveler's conversations continue under the destination, digests kept, and its word
// counts add to the destination's; a traveler whose id merely starts with the source's stays.
TEST_P(ConversationBackends, MoveFilesTurnsAndWordsUnderTheDestination) {
  sg::ConversationStore store(location_);
  const std::string other_hex = "fedcba9876543210fedcba9876543210";
  add(store, "src#" + kHex32, "src", "src one", Json::array({"pond", "pond", "leaf"}));
  add(store, "src#" + other_hex, "src", "src two");
  add(store, "src", "src", "src without an id");
  add(store, "dst#" + kHex32, "dst", "dst one", Json::array({"pond", "vow"}));
  add(store, "src#x#" + kHex32, "src#x", "not src's", Json::array({"leaf"}));

  store.move_traveler("src", "dst");
  std::vector<std::string> thread;
  for (const auto& t : store.newest_turns("dst#" + kHex32, -1)) thread.push_back(t["query"]);
  EXPECT_EQ(thread, (std::vector<std::string>{"src one", "dst one"}));
  EXPECT_EQ(store.newest_turns("dst#" + other_hex, -1).size(), 1u);
  EXPECT_EQ(store.newest_turns("dst", -1).size(), 1u);
  EXPECT_TRUE(store.newest_turns("src#" + kHex32, -1).empty());
  EXPECT_EQ(store.newest_turns("src#x#" + kHex32, -1).size(), 1u);
  const Json merged = store.word_profile("dst");
  EXPECT_EQ(merged.size(), 3u) << merged;
  EXPECT_EQ(merged.value("pond", 0), 3);
  EXPECT_EQ(merged.value("leaf", 0), 1);
  EXPECT_EQ(merged.value("vow", 0), 1);
  EXPECT_EQ(store.word_profile("src"), Json::object());
  EXPECT_EQ(sg::json::dump(store.word_profile("src#x")), "{\"leaf\": 1}");

  const auto gone = store.forget_traveler("dst");
  EXPECT_EQ(gone.turns, 4);
  EXPECT_EQ(gone.words, 3);
  EXPECT_EQ(store.newest_turns("src#x#" + kHex32, -1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Conversations, ConversationBackends,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Two weavers on one database stand for two replicas: a conversation goes on wherever the
// next question lands, so neither may answer from a list it cached before the other wrote.
TEST(ConversationReplicas, EachReplicaSeesTheOthersTurns) {
  SG_PG_SERVER_OR_SKIP(pg);
  sg::EnhancedConfig settings;
  settings.DATABASE_URL = pg->new_database();
  sg::ConversationWeaver a(sg::ConversationConfig::from_settings(settings));
  sg::ConversationWeaver b(sg::ConversationConfig::from_settings(settings));
  const std::string key = "t9#" + kHex32;
  a.save_turn(key, "t9", "Who made the pond?", "Fenwarden.");
  EXPECT_EQ(b.get_conversation_history(key).size(), 1u);
  b.save_turn(key, "t9", "And the leaf?", "The wind.");
  a.save_turn(key, "t9", "Why?", "Because.");
  const sg::History seen = b.get_conversation_history(key);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["query"], "Why?");
  EXPECT_EQ(a.get_conversation_history(key).size(), 3u);
}

}  // namespace store_backends
