/*
 * Tests for text cleanup. sanitize_text applies NFKC normalisation and turns curly quotes into
 * straight ones, a no-break space into a space, and en and em dashes into hyphens.
 * sanitize_payload applies it to every string value inside nested objects and arrays, leaves keys
 * and non-string values as they are, and can also replace each non-ASCII character with "?".
 */
#include "core/sanitize.h"

#include <gtest/gtest.h>

namespace sg {
namespace {

TEST(SanitizeTextTest, NormalisesAndStraightensTypography) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\u2018word\u2019 and \u201Cquote\u201D", "'word' and \"quote\""},
      {"a\u00A0b", "a b"},
      {"one\u2013two\u2014three", "one-two-three"},
      {"\uFB01ne \u2460 \uFF21", "fine 1 A"},  // NFKC: ligature, circled digit, full-width letter
      {"e\u0301", "\u00E9"},                   // composed
      {"plain", "plain"},
      {"", ""},
  };
  // The input is streamed after the check so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in), c.out) << c.in;
}

TEST(SanitizePayloadTest, WalksMapsAndListsAndLeavesOtherValues) {
  Json in = Json::parse(R"({"caf\u00e9 \u2018k\u2019": "caf\u00e9 \u201cx\u201d",
                            "n": 1.5, "b": true, "z": null,
                            "list": ["na\u00efve", 3, {"inner": "\u2014"}]})");
  Json plain = sanitize_payload(in, false);
  // Accented letters such as the precomposed é and ï survive, since NFKC keeps them; the key keeps
  // its curly quotes because keys are not touched.
  EXPECT_EQ(plain, Json::parse(R"({"caf\u00e9 \u2018k\u2019": "caf\u00e9 \"x\"",
                                   "n": 1.5, "b": true, "z": null,
                                   "list": ["na\u00efve", 3, {"inner": "-"}]})"));
  Json ascii = sanitize_payload(in, true);
  // Keys stay as they are; each non-ASCII character of a text becomes one "?".
  EXPECT_EQ(ascii, Json::parse(R"({"caf\u00e9 \u2018k\u2019": "caf? \"x\"",
                                   "n": 1.5, "b": true, "z": null,
                                   "list": ["na?ve", 3, {"inner": "-"}]})"));
  // A bare top-level string is cleaned too; the emoji counts as one character and becomes a single
  // "?".
  EXPECT_EQ(sanitize_payload(Json("🪞 Traveler"), true), Json("? Traveler"));
  EXPECT_EQ(sanitize_payload(Json(42), true), Json(42));
}

}  // namespace
}  // namespace sg
