#include "util/json.h"
#include "util/json_depth.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using sg::Json;

TEST(Numbers, ShortestRoundTripText) {
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {0.5, "0.5"},        {120.0, "120.0"},    {1e-05, "1e-05"},   {1e16, "1e+16"},
      {1.5e-07, "1.5e-07"}, {3.14159, "3.14159"}, {0.0001, "0.0001"}, {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},      {1.0, "1.0"}, {123456789012345.0, "123456789012345.0"}, {0.0, "0.0"},
      {1234567890123456.0, "1234567890123456.0"}, {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(sg::format_double(c.in), c.out);
}

TEST(Numbers, RoundingTiesToEvenOnTheBinaryValue) {
  EXPECT_EQ(sg::round_to(0.125, 2), 0.12);
  EXPECT_EQ(sg::round_to(2.675, 2), 2.67);
  EXPECT_EQ(sg::round_to(0.5, 0), 0.0);
  EXPECT_EQ(sg::round_to(1.5, 0), 2.0);
  EXPECT_EQ(sg::round_to(0.3333333, 3), 0.333);
  EXPECT_EQ(sg::fixed(0.5, 2), "0.50");
}

TEST(Numbers, StrictReaders) {
  EXPECT_EQ(sg::parse_int(" 42 "), 42);
  EXPECT_EQ(sg::parse_int("-7"), -7);
  EXPECT_EQ(sg::parse_int("+7"), 7);
  for (const char* bad : {"", " ", "1.5", "abc", "+-1", "1e3", "0x10"})
    EXPECT_FALSE(sg::parse_int(bad).has_value()) << bad;
  EXPECT_EQ(sg::parse_float(" 0.8 "), 0.8);
  EXPECT_EQ(sg::parse_float("1e-3"), 0.001);
  EXPECT_FALSE(sg::parse_float("abc").has_value());
  EXPECT_FALSE(sg::parse_float("").has_value());
}

TEST(JsonWriter, StoredLayoutAndEscapes) {
  Json j = Json::object();
  j["evt"] = "ask.begin";
  j["q"] = "a\"b\\c\n\u00e9/";
  j["n"] = 1;
  j["f"] = 0.5;
  j["l"] = Json::array({1, 2.0, nullptr, true});
  j["ctl"] = std::string("\x01", 1);
  EXPECT_EQ(sg::json::dump(j),
            "{\"evt\": \"ask.begin\", \"q\": \"a\\\"b\\\\c\\n\u00e9/\", \"n\": 1, \"f\": 0.5, "
            "\"l\": [1, 2.0, null, true], \"ctl\": \"\\u0001\"}");
  EXPECT_EQ(sg::json::dump_compact(Json{{"a", 1}, {"b", Json::array({1, 2})}}), "{\"a\":1,\"b\":[1,2]}");
}

TEST(JsonWriter, EnsureAsciiUsesSurrogatePairs) {
  EXPECT_EQ(sg::json::dump(Json("\u00e9\U0001F30A"), true), "\"\\u00e9\\ud83c\\udf0a\"");
}

TEST(JsonWriter, NonFiniteAndIndented) {
  Json j = Json::object();
  j["a"] = std::numeric_limits<double>::quiet_NaN();
  j["b"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(sg::json::dump(j), "{\"a\": NaN, \"b\": -Infinity}");
  Json k{{"x", 1}, {"y", Json::array({1})}, {"z", Json::object()}};
  EXPECT_EQ(sg::json::dump_indented(k), "{\n  \"x\": 1,\n  \"y\": [\n    1\n  ],\n  \"z\": {}\n}");
}

TEST(JsonReader, RejectsInvalidDocuments) {
  EXPECT_TRUE(sg::json::parse("{\"a\": [1, 2]}").has_value());
  EXPECT_FALSE(sg::json::parse("{bad").has_value());
  EXPECT_FALSE(sg::json::parse("\"\xff\"").has_value());
  EXPECT_FALSE(sg::json::parse("").has_value());
}

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingIsCappedWherePrefixesOfTheTextSayIt) {
  const int cap = sg::json::kMaxDepth;
  struct Case {
    std::string text;
    std::optional<size_t> deep_at;
  };
  const std::string quoted_brackets = "[\"" + std::string(2000, '[') + "\\\"{\"]";
  const Case cases[] = {
      {nested(cap), std::nullopt},
      {nested(cap + 1), static_cast<size_t>(cap)},
      {"{\"a\": " + nested(cap) + "}", 6 + static_cast<size_t>(cap - 1)},
      {quoted_brackets, std::nullopt},            // brackets and escaped quotes in a string
      {nested(80000), static_cast<size_t>(cap)},  // the size that used to overflow the stack
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sg::json::too_deep_at(c.text), c.deep_at) << c.text.substr(0, 40);
    EXPECT_EQ(sg::json::parse(c.text).has_value(), !c.deep_at) << c.text.substr(0, 40);
  }
  // What is accepted can be copied and written back without trouble.
  Json deepest = *sg::json::parse(nested(cap));
  Json copy = deepest;
  EXPECT_EQ(sg::json::dump_compact(copy), nested(cap));
}
