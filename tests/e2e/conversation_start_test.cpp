// The conversation store is created while the service loads; without it the service does
// not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/service_fixture.h"

using sgtest::Service;
using sgtest::TempRoot;

namespace {

// Starts the real binary twice. First it runs in an empty working folder and checks that the
// conversation store file appears, that the weaver's ready event is logged exactly once, and that
// the service stops with code 0. Then it runs through a shell with the store path inside a folder
// the test never creates, and checks for exit code 2, a single stderr line and no ready event on
// stdout.
TEST(ConversationStartTest, StoreIsCreatedAndTheWeaverAnnounced) {
  TempRoot root;
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
  EXPECT_TRUE(std::filesystem::exists(root / "conversation_context.db"));
  auto lines = svc.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"evt": "conversation_weaver.init.ok"})"), 1);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ConversationStartTest, StoreThatCannotBeCreatedStopsTheStartWithOneLine) {
  TempRoot root;
  root.mkdir("lore-scrolls");  // nothing else to warn about
  // The shell writes the exit status to rc.txt, so std::system itself returns 0 and the service's
  // own code can be read back from that file.
  std::string cmd = "cd " + root.path() + " && APP_ROOT=" + root.path() +
                    " DISABLE_STARTUP_INDEX=1 PORT=0 CONVERSATION_DB_PATH=missing/c.db " + STILLGLASS_BIN +
                    " >out.txt 2>err.txt; echo $? > rc.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream rc(root / "rc.txt"), err(root / "err.txt"), out(root / "out.txt");
  int code = -1;
  rc >> code;
  std::stringstream es, os;
  es << err.rdbuf();
  os << out.rdbuf();
  EXPECT_EQ(code, 2);
  std::string text = es.str();
  EXPECT_EQ(text.rfind("stillglass: conversation store cannot be created at missing/c.db: ", 0), 0u) << text;
  // Exactly one newline means the refusal is one line and nothing else reached stderr.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(os.str().find("conversation_weaver.init.ok"), std::string::npos);
}

}  // namespace
