/*
 * Tests for the small web layer: Request accessors, JSON response builders, the body and query
 * readers, and ClientGone. The readers return a value or the caller's default for each field read
 * and record a problem entry for each bad or missing field; finish() then throws HttpError 422
 * carrying the whole list, in read order. problems_of turns that throw into the detail list, or
 * null when nothing was recorded. ClientGone runs listeners once when the client leaves and
 * reports whether any were registered.
 */
#include "core/web.h"
#include "util/json_depth.h"

#include <gtest/gtest.h>

namespace sg::web {
namespace {

// Builds a POST request carrying only a body, which is all the body reader needs.
Request with_body(std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  r.body = std::move(body);
  return r;
}

// The 422 detail list a reader produced, or null when it accepted everything.
template <class Reader>
Json problems_of(const Reader& reader) {
  // finish() throws only when problems were recorded; any status other than 422 fails the test.
  try {
    reader.finish();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422);
    return e.detail;
  }
  return nullptr;
}

TEST(RequestTest, HeaderTakesFirstQueryTakesLastCookieParsesPairs) {
  Request r;
  // Repeated headers resolve to the first, repeated query keys to the last, and repeated cookies
  // to the last.
  r.headers = {{"x-a", "one"}, {"x-a", "two"}, {"cookie", "sid=abc; theme=\"dark\"; sid=def; flag"}};
  r.query = {{"k", "1"}, {"k", "2"}, {"e", ""}};
  EXPECT_EQ(r.header("x-a"), "one");
  EXPECT_EQ(r.header("x-b"), std::nullopt);
  EXPECT_EQ(r.query_param("k"), "2");
  EXPECT_EQ(r.query_param("e"), "");
  EXPECT_EQ(r.query_param("missing"), std::nullopt);
  EXPECT_EQ(r.cookie("sid"), "def");
  // Surrounding double quotes are removed from a cookie value; a bare name like "flag" with no "="
  // has no value.
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_EQ(r.cookie("flag"), std::nullopt);
  Request none;
  EXPECT_EQ(none.cookie("sid"), std::nullopt);
}

TEST(ResponseTest, JsonAndDetailBodiesAreCompact) {
  Response r = json_response(Json{{"ok", true}, {"version", "v4"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Bodies are compact, with no spaces after ":" or ",", unlike the jlog lines.
  EXPECT_EQ(r.body, R"({"ok":true,"version":"v4"})");
  Response d = detail_response(403, "Forbidden: bad key");
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.body, R"({"detail":"Forbidden: bad key"})");
}

TEST(BodyReaderTest, AcceptsAWellTypedBodyWithDefaults) {
  BodyReader b(with_body(R"({"question": "who is Rivo?", "hard": true, "hint": {"a": 1}})"));
  // An absent field with a default returns the default and records no problem.
  EXPECT_EQ(b.str("user", "anon"), "anon");
  EXPECT_EQ(b.str("question"), "who is Rivo?");
  EXPECT_TRUE(b.boolean("hard", false));
  EXPECT_FALSE(b.boolean("soft", false));
  EXPECT_EQ(b.any("hint"), Json({{"a", 1}}));
  // any returns null for a missing field without recording a problem.
  EXPECT_TRUE(b.any("nothing").is_null());
  EXPECT_TRUE(problems_of(b).is_null());
}

TEST(BodyReaderTest, CollectsOneEntryPerFieldProblem) {
  BodyReader b(with_body(R"({"user": 5, "hard": "yes"})"));
  (void)b.str("user", "anon");
  (void)b.str("question");
  (void)b.boolean("hard", false);
  // Entries follow read order; str without a default makes the field required, so its absence
  // gives "missing".
  Json expected = Json::parse(R"([
    {"loc": ["body", "user"], "msg": "Input should be a valid string", "type": "string_type"},
    {"loc": ["body", "question"], "msg": "Field required", "type": "missing"},
    {"loc": ["body", "hard"], "msg": "Input should be a valid boolean", "type": "bool_type"}])");
  EXPECT_EQ(problems_of(b), expected);
}

TEST(BodyReaderTest, WholeBodyProblems) {
  struct Case {
    const char* body;
    Json expected;
  };
  // Decode errors carry the character offset where parsing failed: 13 is the length of the cut-off
  // body and 0 is its first character.
  const Case cases[] = {
      {"", Json::parse(R"([{"loc": ["body"], "msg": "Field required", "type": "missing"}])")},
      {"{\"question\": ", Json::parse(R"([{"loc": ["body", 13], "msg": "JSON decode error", "type": "json_invalid"}])")},
      {"not json", Json::parse(R"([{"loc": ["body", 0], "msg": "JSON decode error", "type": "json_invalid"}])")},
      {"[1, 2]", Json::parse(R"([{"loc": ["body"],
          "msg": "Input should be a valid dictionary or object to extract fields from",
          "type": "model_attributes_type"}])")},
      {"\"text\"", Json::parse(R"([{"loc": ["body"],
          "msg": "Input should be a valid dictionary or object to extract fields from",
          "type": "model_attributes_type"}])")},
  };
  for (const auto& c : cases) {
    BodyReader b(with_body(c.body));
    (void)b.str("question");  // field checks add nothing once the body itself failed
    EXPECT_EQ(problems_of(b), c.expected) << c.body;
  }
}

TEST(BodyReaderTest, TooDeepBodyIsAJsonErrorAtTheBracketPastTheLimit) {
  // The object counts as depth 1, so the bracket at offset 6 + kMaxDepth - 1 is the kMaxDepth-th
  // "[" and the first at depth kMaxDepth + 1.
  const size_t levels = 100000;
  struct Case {
    std::string body;
    long long position;
  };
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  const Case cases[] = {
      {"{\"x\": " + deep + ", \"question\": \"hi\"}", 6 + sg::json::kMaxDepth - 1},
      {"{\"x\": [[1,,]" + deep + "}", 10},  // an earlier syntax error is reported first
  };
  for (const auto& c : cases) {
    BodyReader b(with_body(c.body));
    // The field is not found even though the first body contains it, because a failed body yields
    // no fields.
    EXPECT_FALSE(b.str("question").has_value());
    EXPECT_EQ(problems_of(b), Json::array({Json{{"loc", Json::array({"body", c.position})},
                                                {"msg", "JSON decode error"},
                                                {"type", "json_invalid"}}}));
  }
}

TEST(BodyReaderTest, InvalidUtf8IsAJsonError) {
  BodyReader b(with_body("{\"question\": \"\xff\"}"));
  Json p = problems_of(b);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["type"], "json_invalid");
  EXPECT_EQ(p[0]["loc"][0], "body");
  // Only the offset's type is checked, not its value.
  EXPECT_TRUE(p[0]["loc"][1].is_number_integer());
}

TEST(QueryReaderTest, BooleansAndIntegers) {
  struct BoolCase {
    const char* value;
    std::optional<bool> expected;  // nullopt: a 422 problem
  };
  // Accepted spellings are true/false, 1/0, yes/no and on/off in any letter case; anything else,
  // including an empty value, is a bool_parsing problem.
  const BoolCase bools[] = {{"true", true}, {"FALSE", false}, {"1", true},   {"0", false},
                            {"Yes", true},  {"no", false},    {"ON", true},  {"off", false},
                            {"maybe", {}},  {"", {}},         {"2", {}}};
  for (const auto& c : bools) {
    Request r;
    r.query = {{"background", c.value}};
    QueryReader q(r);
    bool v = q.boolean("background", false);
    Json p = problems_of(q);
    if (c.expected) {
      EXPECT_EQ(v, *c.expected) << c.value;
      EXPECT_TRUE(p.is_null()) << c.value;
    } else {
      ASSERT_EQ(p.size(), 1u) << c.value;
      EXPECT_EQ(p[0]["loc"], Json::parse(R"(["query", "background"])"));
      EXPECT_EQ(p[0]["type"], "bool_parsing");
    }
  }
  struct IntCase {
    const char* value;
    std::optional<long long> expected;
  };
  // A sign is allowed; decimals, letters and an empty value give an int_parsing problem.
  const IntCase ints[] = {{"12", 12}, {"-3", -3}, {"+4", 4}, {"1.5", {}}, {"abc", {}}, {"", {}}};
  for (const auto& c : ints) {
    Request r;
    r.query = {{"limit", c.value}};
    QueryReader q(r);
    long long v = q.integer("limit", 7);
    Json p = problems_of(q);
    if (c.expected) {
      EXPECT_EQ(v, *c.expected) << c.value;
      EXPECT_TRUE(p.is_null());
    } else {
      ASSERT_EQ(p.size(), 1u) << c.value;
      EXPECT_EQ(p[0], validation_entry(Json::array({"query", "limit"}),
                                       "Input should be a valid integer, unable to parse string as an integer",
                                       "int_parsing"));
    }
  }
  // A parameter that is absent returns its default and records nothing.
  Request empty;
  QueryReader q(empty);
  EXPECT_TRUE(q.boolean("x", true));
  EXPECT_EQ(q.integer("n", 9), 9);
  EXPECT_EQ(q.str("s"), std::nullopt);
  EXPECT_TRUE(problems_of(q).is_null());
}

// The client's leaving reaches a listener once, whether it listened before or after; the server
// learns whether anyone listened (and then needs to send no answer).
TEST(ClientGoneTest, TellsEachListenerOnceAndTheServerWhetherAnyoneListened) {
  ClientGone unheard;
  // gone() turns true even when mark() reports no listener.
  EXPECT_FALSE(unheard.mark());
  EXPECT_TRUE(unheard.gone());

  ClientGone before;
  int calls = 0;
  before.on_gone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(before.mark());
  // A second mark still reports that a listener existed but does not run it again.
  EXPECT_TRUE(before.mark());  // a second report changes nothing
  EXPECT_EQ(calls, 1);

  ClientGone after;
  EXPECT_FALSE(after.mark());
  after.on_gone([&] { ++calls; });  // already gone: at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace sg::web
