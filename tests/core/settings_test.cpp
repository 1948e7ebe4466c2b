/*
 * Tests for startup configuration read from the process environment. load_local_env copies lines
 * of a .env file into the environment without replacing variables already set. read_config and
 * read_core_settings each apply per-key rules for flags, numbers, lists and paths, either keeping
 * a default or raising StartError naming the key, without echoing secret values. Other cases cover
 * keys read at each use, how the app root is found next to the binary, and install_settings, which
 * fixes the settings for the rest of the process. EnvGuard sets and unsets variables within each
 * test.
 */
#include "core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/env_guard.h"

#include "util/crypto.h"

namespace fs = std::filesystem;

namespace {

using sgtest::EnvGuard;

fs::path temp_dir() {
  // A random hex suffix gives each call its own folder, so cases do not see each other's files.
  fs::path d = fs::temp_directory_path() / ("sg_settings_" + sg::uuid4_hex());
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(DotEnv, LinesAndTheirEffect) {
  EnvGuard env;
  // "export SGT_F" is listed because the loader keeps the word export as part of the name.
  const char* keys[] = {"SGT_A", "SGT_B", "SGT_C", "SGT_D", "SGT_E", "export SGT_F", "SGT_G",
                        "SGT_H", "SGT_KEEP", "SGT_TWICE", "SGT_CR"};
  for (const char* k : keys) env.unset(k);
  env.set("SGT_KEEP", "from-env");
  fs::path dir = temp_dir();
  // The test expects quotes around values removed, text after # kept, comment lines, a line with
  // no "=" and a line with an empty name skipped, an empty value kept, spaces trimmed around name
  // and value, and bare "\r", "\r\n" and U+2028 all ending a line.
  std::ofstream(dir / ".env", std::ios::binary)
      << "SGT_A='a b'\n"
         "SGT_B=\"'v'\"\n"
         "SGT_C=v # note\n"
         "  # comment\n"
         "export SGT_F=1\n"
         "SGT_D\n"
         "=1\n"
         "SGT_E=\n"
         "SGT_G = x=y \n"
         "SGT_KEEP=from-file\n"
         "SGT_TWICE=first\r\nSGT_TWICE=second\r"
         "SGT_CR=\"\"\"q\u2028SGT_H=sep\n";
  sg::load_local_env((dir / ".env").string());
  auto get = [](const char* k) { const char* v = std::getenv(k); return v ? std::string(v) : std::string("<unset>"); };
  EXPECT_EQ(get("SGT_A"), "a b");
  EXPECT_EQ(get("SGT_B"), "v");
  EXPECT_EQ(get("SGT_C"), "v # note");
  EXPECT_EQ(get("export SGT_F"), "1");
  EXPECT_EQ(get("SGT_D"), "<unset>");
  EXPECT_EQ(get("SGT_E"), "");
  EXPECT_EQ(get("SGT_G"), "x=y");
  // A variable already in the environment is not overwritten by the file.
  EXPECT_EQ(get("SGT_KEEP"), "from-env");
  // The second assignment in the file does not replace the first, consistent with not overwriting
  // a set variable.
  EXPECT_EQ(get("SGT_TWICE"), "first");
  EXPECT_EQ(get("SGT_CR"), "q");
  EXPECT_EQ(get("SGT_H"), "sep");
  fs::remove_all(dir);
}

TEST(DotEnv, MissingFileIsFineAndInvalidUtf8StopsTheStart) {
  fs::path dir = temp_dir();
  // A missing file is not an error.
  EXPECT_NO_THROW(sg::load_local_env((dir / ".env").string()));
  // The bytes "\xff\xfe" are not valid UTF-8, which must stop startup with StartError.
  std::ofstream(dir / ".env", std::ios::binary) << "K=\xff\xfe\n";
  EXPECT_THROW(sg::load_local_env((dir / ".env").string()), sg::StartError);
  fs::remove_all(dir);
}

TEST(Readers, SettingsRecordRules) {
  EnvGuard env;
  env.unset("TEMPORAL_CONTEXT");
  // TEMPORAL_CONTEXT defaults to true, an empty value reads as false, and " Y " is trimmed and
  // read as true.
  EXPECT_TRUE(sg::read_config().TEMPORAL_CONTEXT);
  env.set("TEMPORAL_CONTEXT", "");
  EXPECT_FALSE(sg::read_config().TEMPORAL_CONTEXT);
  env.set("TEMPORAL_CONTEXT", " Y ");
  EXPECT_TRUE(sg::read_config().TEMPORAL_CONTEXT);
  env.set("HARMONY_THRESHOLD", "abc");
  // A number that does not parse falls back to 0.5, which differs from the 0.7 a default-built
  // Config holds.
  EXPECT_EQ(sg::read_config().HARMONY_THRESHOLD, 0.5);
  env.set("HARMONY_THRESHOLD", " 0.8 ");
  EXPECT_EQ(sg::read_config().HARMONY_THRESHOLD, 0.8);
  env.set("SYMBOL_MAX_COUNT", "1.5");
  // SYMBOL_MAX_COUNT rejects "1.5" and keeps 5.
  EXPECT_EQ(sg::read_config().SYMBOL_MAX_COUNT, 5);
  env.set("CONV_HISTORY_SIZE", " -3 ");
  // The environment key CONV_HISTORY_SIZE fills CONVERSATION_HISTORY_SIZE; the value is trimmed
  // and a negative number is kept.
  EXPECT_EQ(sg::read_config().CONVERSATION_HISTORY_SIZE, -3);
  env.set("SYMBOL_DB_PATH", "");
  EXPECT_EQ(sg::read_config().SYMBOL_DB_PATH, "");
  env.unset("HARMONY_THRESHOLD");
  EXPECT_EQ(sg::read_config().HARMONY_THRESHOLD, 0.5);
  EXPECT_EQ(sg::Config().HARMONY_THRESHOLD, 0.7);
}

TEST(Readers, CoreSettingsRules) {
  EnvGuard env;
  for (const char* k : {"REQUIRE_CITATION", "CANON_ANCHORS_WHO", "SCROLLS_DIR", "CORS_ORIGINS",
                        "MAX_SENTENCES", "PORT", "UID_SALT", "API_KEY", "ROOT_PATH"})
    env.unset(k);
  // With nothing set, the scrolls folder is the given root plus "lore-scrolls", the salt is 8
  // characters, there is no API key and the port is 8080.
  auto s = sg::read_core_settings("/srv/app");
  EXPECT_TRUE(s.REQUIRE_CITATION);
  EXPECT_EQ(s.SCROLLS_DIR, "/srv/app/lore-scrolls");
  EXPECT_EQ(s.CANON_ANCHORS_WHO, (std::vector<std::string>{"RIVO_L025", "RIVO_QA127"}));
  EXPECT_EQ(s.UID_SALT.size(), 8u);
  EXPECT_FALSE(s.API_KEY.has_value());
  EXPECT_EQ(s.PORT, 8080);

  env.set("REQUIRE_CITATION", "y");
  env.set("CANON_ANCHORS_WHO", "A, B,,C");
  env.set("SCROLLS_DIR", "");
  env.set("CORS_ORIGINS", " http://a , ,http://b ");
  env.set("ROOT_PATH", "  /proxy  ");
  s = sg::read_core_settings("/srv/app");
  // REQUIRE_CITATION is true only for "true" in any letter case: "y" and " true" with a leading
  // space both read as false.
  EXPECT_FALSE(s.REQUIRE_CITATION);
  // The anchor list is split on commas and empty items are dropped, but items are not trimmed, so
  // " B" keeps its space.
  EXPECT_EQ(s.CANON_ANCHORS_WHO, (std::vector<std::string>{"A", " B", "C"}));
  // An empty SCROLLS_DIR falls back to the default folder.
  EXPECT_EQ(s.SCROLLS_DIR, "/srv/app/lore-scrolls");
  // Origins, unlike anchors, are trimmed, and blank entries are dropped.
  EXPECT_EQ(s.CORS_ORIGINS, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(s.ROOT_PATH, "/proxy");
  env.set("REQUIRE_CITATION", "TRUE");
  EXPECT_TRUE(sg::read_core_settings("/srv/app").REQUIRE_CITATION);
  env.set("REQUIRE_CITATION", " true");
  EXPECT_FALSE(sg::read_core_settings("/srv/app").REQUIRE_CITATION);
  env.set("CANON_ANCHORS_WHO", "");
  // An empty anchor value gives an empty list rather than the defaults.
  EXPECT_TRUE(sg::read_core_settings("/srv/app").CANON_ANCHORS_WHO.empty());
}

TEST(Readers, WholeNumberKeysStopTheStartNamingKeyAndValue) {
  // For these whole-number keys "1.5" stops startup, and the message must contain both the key and
  // the raw value.
  for (const char* key : {"MAX_SENTENCES", "MAX_CHARS", "LLM_MAX_TOKENS", "PORT"}) {
    EnvGuard env;
    env.set(key, "1.5");
    try {
      sg::read_core_settings("/srv/app");
      ADD_FAILURE() << key;
    } catch (const sg::StartError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(key), std::string::npos) << msg;
      EXPECT_NE(msg.find("1.5"), std::string::npos) << msg;
    }
  }
  EnvGuard env;
  // Surrounding spaces and a leading plus sign are accepted.
  env.set("MAX_CHARS", " +12 ");
  EXPECT_EQ(sg::read_core_settings("/x").MAX_CHARS, 12);
}

TEST(Readers, DatabaseUrlIsAPostgresqlUrlAndNeverEchoed) {
  // A key=value string, an upper-case scheme and a file name are all rejected; the message names
  // DATABASE_URL but must not contain the password text.
  for (const char* raw : {"host=db password=Hidden-Pass", "POSTGRESQL://sg:Hidden-Pass@db/x",
                          "records.db?Hidden-Pass"}) {
    EnvGuard env;
    env.set("DATABASE_URL", raw);
    try {
      sg::read_config();
      ADD_FAILURE() << raw;
    } catch (const sg::StartError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("DATABASE_URL"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("Hidden-Pass"), std::string::npos) << msg;
    }
  }
  EnvGuard env;
  env.set("DATABASE_URL", "postgres://sg@db/records");
  EXPECT_EQ(sg::read_config().DATABASE_URL, "postgres://sg@db/records");
  env.set("DATABASE_URL", "");
  // An empty DATABASE_URL is accepted and kept empty.
  EXPECT_EQ(sg::read_config().DATABASE_URL, "");
}

TEST(Readers, QuestionLimitKeepsItsDefaultUnlessPositive) {
  const std::pair<const char*, long long> cases[] = {
      {"", 16000}, {"0", 16000}, {"-5", 16000}, {"1.5", 16000}, {"many", 16000}, {"200", 200}};
  for (const auto& [raw, want] : cases) {
    EnvGuard env;
    env.set("MAX_QUESTION_CHARS", raw);
    EXPECT_EQ(sg::read_core_settings("/x").MAX_QUESTION_CHARS, want) << raw;
  }
  EnvGuard env;
  env.unset("MAX_QUESTION_CHARS");
  EXPECT_EQ(sg::read_core_settings("/x").MAX_QUESTION_CHARS, 16000);
}

// The operator token from the environment or a file; errors never echo a token.
TEST(Readers, OperatorTokenFromTheEnvironmentOrAFile) {
  // The token file holds surrounding spaces and a newline, which the expected value shows are
  // trimmed.
  const fs::path dir = temp_dir();
  const fs::path file = dir / "token";
  std::ofstream(file) << "  file-Token-7\n";
  const fs::path big = dir / "big";
  // 5000 bytes is past the 4096-byte limit the error names.
  std::ofstream(big) << std::string(5000, 'k');
  struct Case {
    std::optional<std::string> direct, from_file;
    std::optional<std::string> want;  // nullopt: no token
    const char* error;                // a StartError naming this
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"env-Token-1", std::nullopt, "env-Token-1", nullptr},
      {"", std::nullopt, "", nullptr},  // set but empty: counts as unset, announced at start
      {std::nullopt, file.string(), "file-Token-7", nullptr},
      {std::nullopt, "", std::nullopt, nullptr},
      {"env-Token-1", file.string(), std::nullopt, "not both"},
      {std::nullopt, (dir / "missing").string(), std::nullopt, "OPERATOR_TOKEN_FILE"},
      {std::nullopt, big.string(), std::nullopt, "more than 4096 bytes"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.direct) env.set("OPERATOR_TOKEN", *c.direct); else env.unset("OPERATOR_TOKEN");
    if (c.from_file) env.set("OPERATOR_TOKEN_FILE", *c.from_file); else env.unset("OPERATOR_TOKEN_FILE");
    // The label shows the two raw inputs, with "-" for unset, when a case fails.
    const std::string label = c.direct.value_or("-") + " / " + c.from_file.value_or("-");
    try {
      EXPECT_EQ(sg::read_core_settings("/x").OPERATOR_TOKEN, c.want) << label;
      // Reaching here means no throw, which is correct only for cases without an expected error.
      EXPECT_EQ(c.error, nullptr) << label;
    } catch (const sg::StartError& e) {
      ASSERT_NE(c.error, nullptr) << label << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Every token value contains "Token-", so its absence shows no token reached the message.
      EXPECT_EQ(std::string(e.what()).find("Token-"), std::string::npos) << e.what();
    }
  }
  fs::remove_all(dir);
}

TEST(Readers, AskRateSettings) {
  {
    EnvGuard env;
    for (const char* k : {"ASK_RATE_PER_MIN", "ASK_RATE_CLIENTS", "TRUSTED_PROXIES"}) env.unset(k);
    const sg::CoreSettings s = sg::read_core_settings("/x");
    // ASK_RATE_PER_MIN 0 means the rate limit is off.
    EXPECT_EQ(s.ASK_RATE_PER_MIN, 0);  // off
    EXPECT_EQ(s.ASK_RATE_CLIENTS, 100000);
    EXPECT_TRUE(s.TRUSTED_PROXIES.empty());
  }
  EnvGuard env;
  env.set("ASK_RATE_PER_MIN", "30");
  env.set("ASK_RATE_CLIENTS", "500");
  env.set("TRUSTED_PROXIES", " 10.0.0.0/8 , ::1,");
  const sg::CoreSettings s = sg::read_core_settings("/x");
  EXPECT_EQ(s.ASK_RATE_PER_MIN, 30);
  EXPECT_EQ(s.ASK_RATE_CLIENTS, 500);
  // Proxy entries are trimmed and the empty one after the last comma is dropped.
  EXPECT_EQ(s.TRUSTED_PROXIES, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  // A limit that does not parse must not silently switch the limit off.
  for (auto [key, raw] : {std::pair{"ASK_RATE_PER_MIN", "ten"}, std::pair{"ASK_RATE_PER_MIN", "-1"},
                          std::pair{"ASK_RATE_CLIENTS", "0"}, std::pair{"ASK_RATE_CLIENTS", "1e5"}}) {
    EnvGuard bad;
    bad.set(key, raw);
    try {
      sg::read_core_settings("/x");
      ADD_FAILURE() << key << "=" << raw;
    } catch (const sg::StartError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// The thread bounds may be 0 (off) but never negative; anything else keeps the default.
TEST(Readers, ConversationPromptBoundsKeepTheirDefaultUnlessWholeAndNotNegative) {
  // A want of -1 stands for "expect the default", 3 turns and 6000 characters.
  const std::pair<const char*, long long> cases[] = {{"0", 0}, {"7", 7}, {"-1", -1}, {"2.5", -1}, {"many", -1}};
  for (const auto& [raw, want] : cases) {
    EnvGuard env;
    env.set("CONVERSATION_PROMPT_TURNS", raw);
    env.set("CONVERSATION_PROMPT_CHARS", raw);
    const sg::EnhancedConfig c = sg::read_config();
    EXPECT_EQ(c.CONVERSATION_PROMPT_TURNS, want < 0 ? 3 : want) << raw;
    EXPECT_EQ(c.CONVERSATION_PROMPT_CHARS, want < 0 ? 6000 : want) << raw;
  }
  EnvGuard env;
  env.unset("CONVERSATION_PROMPT_TURNS");
  env.unset("CONVERSATION_PROMPT_CHARS");
  EXPECT_EQ(sg::read_config().CONVERSATION_PROMPT_TURNS, 3);
  EXPECT_EQ(sg::read_config().CONVERSATION_PROMPT_CHARS, 6000);
}

TEST(Readers, KeysReadAtEachUse) {
  EnvGuard env;
  env.unset("LLM_MIN_OK_CHARS");
  // llm_min_ok_chars reads the variable on each call, so later changes show up without reloading;
  // the default is 80.
  EXPECT_EQ(sg::llm_min_ok_chars(), 80);
  env.set("LLM_MIN_OK_CHARS", "12");
  EXPECT_EQ(sg::llm_min_ok_chars(), 12);
  env.set("LLM_MIN_OK_CHARS", "many");
  // A bad value here throws invalid_argument at use rather than StartError.
  EXPECT_THROW(sg::llm_min_ok_chars(), std::invalid_argument);
  env.set("FORCE_ASCII_RESPONSE", "On");
  // "On" is accepted as true but "y" is not.
  EXPECT_TRUE(sg::force_ascii_response());
  env.set("FORCE_ASCII_RESPONSE", "y");
  EXPECT_FALSE(sg::force_ascii_response());
}

TEST(AppRoot, BuildTreeMeansDevelopmentMode) {
  fs::path dir = temp_dir();
  fs::create_directories(dir / "build");
  // A CMakeCache.txt beside the binary marks a build tree; its CMAKE_HOME_DIRECTORY line gives the
  // source folder.
  std::ofstream(dir / "build" / "CMakeCache.txt") << "CMAKE_HOME_DIRECTORY:INTERNAL=/src/tree\n";
  auto dev = sg::find_app_root((dir / "build" / "stillglass").string());
  EXPECT_FALSE(dev.packaged);
  // Development mode roots the app at the source folder plus "app".
  EXPECT_EQ(dev.path, "/src/tree/app");
  fs::create_directories(dir / "pkg");
  // Without a cache file the binary's own folder is the root; the binary file itself need not
  // exist.
  auto pkg = sg::find_app_root((dir / "pkg" / "stillglass").string());
  EXPECT_TRUE(pkg.packaged);
  EXPECT_EQ(fs::path(pkg.path), fs::weakly_canonical(dir / "pkg"));
  fs::remove_all(dir);
}

// Handed-out references stay valid for the process: the settings cannot be swapped later.
TEST(Installed, SettingsAreFixedOnceInPlace) {
  sg::CoreSettings core;
  core.APP_NAME = "first";
  sg::EnhancedConfig cfg;
  cfg.HARMONY_THRESHOLD = 0.7;
  sg::install_settings(core, cfg);
  const sg::CoreSettings& held = sg::settings();
  const sg::EnhancedConfig& held_cfg = sg::config();
  EXPECT_EQ(held.APP_NAME, "first");
  EXPECT_EQ(held_cfg.HARMONY_THRESHOLD, 0.7);

  core.APP_NAME = "second";
  // A second install throws logic_error and leaves the first settings and their addresses in
  // place, so only one install can succeed in a test process.
  EXPECT_THROW(sg::install_settings(core, cfg), std::logic_error);
  EXPECT_EQ(&sg::settings(), &held);
  EXPECT_EQ(held.APP_NAME, "first");
  EXPECT_EQ(&sg::config(), &held_cfg);
}
