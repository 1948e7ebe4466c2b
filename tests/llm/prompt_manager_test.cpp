#include "llm/prompt_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed afterwards; `path` has links resolved.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sg-prompts-XXXXXX").string();
    path = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
  fs::path path;
};

using sgtest::EnvVar;

// Runs in `dir` as the working directory and goes back afterwards.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(PromptManager, GetReturnsTheFileTextOrTheDefault) {
  TempDir dir;
  dir.write("rules.txt", "one\r\ntwo\rthree\n\n");
  dir.write("empty.txt", "");
  dir.write("latin1.txt", "caf\xe9");
  fs::create_directory(dir.path / "folder.txt");
  fs::create_symlink(dir.path / "rules.txt", dir.path / "link.txt");
  fs::create_symlink(dir.path / "nowhere.txt", dir.path / "dangling.txt");
  const sg::PromptManager pm(dir.path.string());

  struct Case {
    const char* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rules.txt", "one\ntwo\nthree\n\n"},
      {"empty.txt", ""},
      {"link.txt", "one\ntwo\nthree\n\n"},
      {"folder.txt", "DEFAULT"},
      {"missing.txt", "DEFAULT"},
      {"dangling.txt", "DEFAULT"},
      {"latin1.txt", "DEFAULT"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm.get(c.name, "DEFAULT"), c.expected) << c.name;
  EXPECT_EQ(pm.get("missing.txt"), "");
}

TEST(PromptManager, EveryGetReadsTheFileAgain) {
  TempDir dir;
  const sg::PromptManager pm(dir.path.string());
  EXPECT_EQ(pm.get("p.txt", "d"), "d");
  dir.write("p.txt", "first");
  EXPECT_EQ(pm.get("p.txt", "d"), "first");
  dir.write("p.txt", "second");
  EXPECT_EQ(pm.get("p.txt", "d"), "second");
}

TEST(PromptManager, FolderComesFromTheArgumentThenPromptsDirThenPrompts) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  fs::create_symlink(dir.path / "real", dir.path / "alias");
  const InDir cwd(dir.path);

  struct Case {
    std::string argument;
    std::optional<std::string> prompts_dir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, dir.path / "prompts"},
      {"", "", dir.path},
      {"", "alias", dir.path / "real"},
      {"", "alias/../alias/", dir.path / "real"},
      {"", (dir.path / "elsewhere").string(), dir.path / "elsewhere"},
      {"real", "alias", dir.path / "real"},
  };
  for (const auto& c : cases) {
    const EnvVar env("PROMPTS_DIR", c.prompts_dir);
    EXPECT_EQ(sg::PromptManager(c.argument).base_dir(), c.expected.string())
        << c.argument << " / " << c.prompts_dir.value_or("<unset>");
  }
}

TEST(PromptManager, SharedInstanceIsCreatedOnceFromTheEnvironment) {
  TempDir dir;
  dir.write("stillglass_system_rules.txt", "edited rules");
  {
    const EnvVar env("PROMPTS_DIR", dir.path.string());
    EXPECT_EQ(sg::PM().base_dir(), dir.path.string());
  }
  EXPECT_EQ(&sg::PM(), &sg::PM());
  EXPECT_EQ(sg::PM().base_dir(), dir.path.string());  // later changes are not read
  EXPECT_EQ(sg::PM().get("stillglass_system_rules.txt", "default"), "edited rules");
}

TEST(PromptManager, BundledSystemRulesAreTheDefaultRulesText) {
  const sg::PromptManager pm(SOURCE_ROOT "/app/prompts");
  EXPECT_EQ(pm.get("stillglass_system_rules.txt", "MISSING"),
            "You are the Stillglass (Lore Guardian). Answer clearly, humanly, and precisely.\n"
            "RULES:\n"
            "1) Use ONLY the information in (notes). If something is unclear or missing, state what "
            "is uncertain, but still answer with what IS known from the notes. Do not refuse.\n"
            "2) 4\u20138 lines, concise prose. No source lists. No invented founders, dates, or "
            "places beyond what appears in the notes.\n"
            "3) If the user asks 'what is Rivo?', do NOT present Rivo as a person.\n");
}

}  // namespace
