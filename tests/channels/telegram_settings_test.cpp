/*
 * Checks how the bot reads its environment into TelegramSettings and how those settings are then
 * used. It covers token fallbacks and the API address built from the token, trimmed and defaulted
 * values, and strict whole-number rate limits. It also covers allowlist parsing and matching,
 * exact secret checks, redaction of credentials in text, admin limits on reload, and the loopback
 * test for base URLs. Each settings read starts with every bot variable cleared, so values on the
 * host cannot leak in.
 */
#include "channels/telegram_settings.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/env_guard.h"

namespace {

using sg::channels::TelegramSettings;
using sgtest::EnvGuard;

// Every variable the bot reads; read_with clears them all so that only the listed ones count.
const char* const kKeys[] = {"TELEGRAM_BOT_TOKEN", "BOT_TOKEN", "TOKEN", "TELEGRAM_API",
                             "TELEGRAM_SECRET_TOKEN", "STILLGLASS_BASE_URL", "TELEGRAM_ALLOWLIST",
                             "TELEGRAM_RATE_N", "TELEGRAM_RATE_WINDOW_S", "TELEGRAM_CMD_ASK",
                             "TELEGRAM_CMD_START", "TELEGRAM_CMD_PING", "TELEGRAM_CMD_RELOAD",
                             "TELEGRAM_ADMIN_CHAT_IDS", "PUBLIC_BASE_URL"};

// Settings read from exactly these variables (all others of the bot unset).
TelegramSettings read_with(std::initializer_list<std::pair<const char*, const char*>> vars) {
  EnvGuard env;
  for (const char* k : kKeys) env.unset(k);
  for (auto [k, v] : vars) env.set(k, v);
  // Settings are read while the guard is still alive, so the values set above are in effect.
  return sg::channels::read_telegram_settings();
}

TEST(TelegramSettings, Defaults) {
  TelegramSettings s = read_with({});
  EXPECT_EQ(s.bot_token, "");
  EXPECT_EQ(s.api_base, "");
  EXPECT_EQ(s.secret, "");
  EXPECT_EQ(s.base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(s.public_base_url, "");
  EXPECT_TRUE(s.allowed_chat_ids.empty() && s.allowed_usernames.empty());
  EXPECT_EQ(s.rate_n, 12);
  EXPECT_EQ(s.rate_window_s, 60);
  EXPECT_EQ(s.cmd_ask, "/ask");
  EXPECT_EQ(s.cmd_start, "/start");
  EXPECT_EQ(s.cmd_ping, "/ping");
  EXPECT_EQ(s.cmd_reload, "/reload");
}

TEST(TelegramSettings, TokenFallbacksAndApiBase) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    const char* token;
    const char* api;
  } cases[] = {
      {{{"TOKEN", " t3 "}}, "t3", "https://api.telegram.org/bott3"},
      {{{"BOT_TOKEN", "t2"}, {"TOKEN", "t3"}}, "t2", "https://api.telegram.org/bott2"},
      {{{"TELEGRAM_BOT_TOKEN", ""}, {"BOT_TOKEN", "t2"}}, "t2", "https://api.telegram.org/bott2"},
      // A blank but non-empty value is chosen, then trimmed to nothing.
      {{{"TELEGRAM_BOT_TOKEN", "  "}, {"TOKEN", "t3"}}, "", ""},
      {{{"TELEGRAM_BOT_TOKEN", "t1"}, {"TELEGRAM_API", " http://h:1/botX "}}, "t1", "http://h:1/botX"},
      {{{"TELEGRAM_API", "http://h:1/botX"}}, "", "http://h:1/botX"},
  };
  for (const auto& c : cases) {
    TelegramSettings s = read_with(c.vars);
    EXPECT_EQ(s.bot_token, c.token);
    EXPECT_EQ(s.api_base, c.api);
  }
}

TEST(TelegramSettings, BaseUrlSecretAndCommandWords) {
  TelegramSettings s = read_with({{"STILLGLASS_BASE_URL", "http://h:9//"},
                                  {"TELEGRAM_SECRET_TOKEN", " s3 "},
                                  {"TELEGRAM_CMD_ASK", " /q "},
                                  {"TELEGRAM_CMD_PING", "   "},
                                  {"PUBLIC_BASE_URL", " https://lore.example/web/ "}});
  // Every trailing slash is stripped from the base URL, and a blank command word falls back to its
  // default.
  EXPECT_EQ(s.base_url, "http://h:9");
  EXPECT_EQ(s.public_base_url, "https://lore.example/web");
  EXPECT_EQ(s.secret, "s3");
  EXPECT_EQ(s.cmd_ask, "/q");
  EXPECT_EQ(s.cmd_ping, "/ping");
  EXPECT_EQ(read_with({{"STILLGLASS_BASE_URL", ""}}).base_url, "http://127.0.0.1:8080");
}

// Surrounding blanks are trimmed, but an empty value, a fraction, a word or trailing junk raises
// StartError, and its message must name the variable.
TEST(TelegramSettings, RateSettingsThatAreNotWholeNumbersStopTheStart) {
  EXPECT_EQ(read_with({{"TELEGRAM_RATE_N", " 3 "}, {"TELEGRAM_RATE_WINDOW_S", "5"}}).rate_n, 3);
  for (const char* key : {"TELEGRAM_RATE_N", "TELEGRAM_RATE_WINDOW_S"}) {
    for (const char* bad : {"", "1.5", "ten", "12x"}) {
      try {
        read_with({{key, bad}});
        ADD_FAILURE() << key << "=" << bad << " was accepted";
      } catch (const sg::StartError& e) {
        EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
      }
    }
  }
}

TEST(TelegramAllowlist, ParsingAndMatching) {
  TelegramSettings s;
  // Entries are split on commas and trimmed, and empty ones are skipped. Numeric entries are chat
  // ids kept as text; the others lose all leading '@' signs and are lower-cased, non-ASCII letters
  // included.
  sg::channels::parse_allowlist(" @Alice, -42,, 007 ,@@Bob , ünï ", s);
  EXPECT_EQ(s.allowed_chat_ids, (std::set<std::string>{"-42", "007"}));
  EXPECT_EQ(s.allowed_usernames, (std::set<std::string>{"alice", "bob", "ünï"}));

  struct Case {
    const char* chat;
    std::optional<std::string> user;
    bool pass;
  } cases[] = {
      {"5", "alice", true},  {"5", "ALICE", true}, {"5", "@Alice", true}, {"-42", std::nullopt, true},
      {"42", std::nullopt, false}, {"7", std::nullopt, false},  // '007' is not the chat 7
      {"5", "carol", false}, {"5", "", false},    {"5", "ÜNÏ", true},
  };
  // A chat passes when its id is listed, or when its username matches without regard to case and
  // with a leading '@' ignored; an empty username never matches.
  for (const auto& c : cases)
    EXPECT_EQ(sg::channels::allowed(s, c.chat, c.user), c.pass) << c.chat << " " << c.user.value_or("-");
  // An empty allowlist lets every chat through.
  EXPECT_TRUE(sg::channels::allowed(TelegramSettings{}, "1", std::nullopt));
}

TEST(TelegramSecret, MatchesOnlyTheExactHeader) {
  TelegramSettings s;
  s.secret = "s3cret";
  EXPECT_TRUE(sg::channels::secret_matches(s, "s3cret"));
  // The comparison is exact, with no trimming, prefix match or case folding, and a missing header
  // fails.
  for (const char* other : {"", "s3cre", "s3cret ", "S3CRET"})
    EXPECT_FALSE(sg::channels::secret_matches(s, std::string(other))) << other;
  EXPECT_FALSE(sg::channels::secret_matches(s, std::nullopt));
}

TEST(TelegramRedaction, HidesTokenSecretAndApiAddress) {
  TelegramSettings s;
  s.bot_token = "123:ABC";
  s.api_base = "https://api.telegram.org/bot123:ABC";
  s.secret = "hush";
  s.operator_token = "op-quiet";
  // Everything after the host is masked, so the token in the path is hidden.
  EXPECT_EQ(sg::channels::masked_api_base(s), "https://api.telegram.org/***");
  // The token, the secret and the operator token are each removed from free text.
  const std::string out = sg::channels::redact(
      s, "failed https://api.telegram.org/bot123:ABC/sendMessage; token 123:ABC; secret hush; op-quiet");
  EXPECT_EQ(out.find("123:ABC"), std::string::npos) << out;
  EXPECT_EQ(out.find("hush"), std::string::npos) << out;
  EXPECT_EQ(out.find("op-quiet"), std::string::npos) << out;
  EXPECT_NE(out.find("https://api.telegram.org/***"), std::string::npos) << out;

  // An address given whole in TELEGRAM_API may carry a token the bot does not know as such.
  TelegramSettings t;
  t.bot_token = "other";
  t.api_base = "http://h:1/botSECRETTOKEN";
  // Masking goes by the address's shape rather than the known token, so a token the bot does not
  // hold is hidden too.
  EXPECT_EQ(sg::channels::masked_api_base(t), "http://h:1/***");
  EXPECT_EQ(sg::channels::redact(t, "at http://h:1/botSECRETTOKEN/sendMessage").find("SECRETTOKEN"),
            std::string::npos);
}

TEST(TelegramAdmins, OnlyListedChatsMayReload) {
  TelegramSettings everyone = read_with({});
  // With no admin list, any chat may reload.
  EXPECT_TRUE(sg::channels::may_reload(everyone, "12345"));
  TelegramSettings s = read_with({{"TELEGRAM_ADMIN_CHAT_IDS", " 7, -42 ,,"}});
  EXPECT_EQ(s.admin_chat_ids, (std::set<std::string>{"7", "-42"}));
  for (const char* id : {"7", "-42"}) EXPECT_TRUE(sg::channels::may_reload(s, id)) << id;
  // Ids are matched as text, so "007" is not 7, and an empty id is refused.
  for (const char* id : {"42", "007", "8", ""}) EXPECT_FALSE(sg::channels::may_reload(s, id)) << id;
}

TEST(TelegramAdmins, LoopbackBaseUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true}, {"http://localhost", true}, {"https://[::1]:9000/x", true},
      {"http://u:p@127.0.0.2:1", true}, {"http://10.0.0.1:8080", false}, {"https://example.org", false},
      {"http://127.0.0.1.example.org/", false}, {"127.0.0.1:8080", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(sg::channels::loopback_url(url), want) << url;
}

}  // namespace
