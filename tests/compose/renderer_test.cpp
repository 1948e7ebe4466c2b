/*
 * Tests render_reflection, which turns a run context and a lucidity result into the final reply.
 * The reply has a language-specific header, a line of scroll metadata from the first retrieval
 * chunks, up to six body lines, an optional guiding-question line and a closing mantra. Chinese is
 * chosen from the profile's language_pref or from Chinese ideographs in the query. The body comes
 * from the sage text, else the novice text, with retrieval sentences as a fallback when too few
 * lines survive. Inputs may be Json maps, RunCtx or LucidityOut, and malformed maps must still
 * render.
 */
#include "compose/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sg {
namespace {

constexpr const char* kHeaderEn = "🪞 A reflection from the Scrolls";
constexpr const char* kMantraEn = "🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.";
constexpr const char* kHeaderZh = "🪞 卷轴回响";
constexpr const char* kMantraZh = "🌊 稳呼吸。🍃 轻聚焦。🌀 看得清。";
constexpr const char* kSage =
    "🪞 A reflection from the Stillglass\nThe pond is quiet. It holds the sky.\n\n"
    "🌊 Steady breath. 🍃 Gentle focus. 🌀 Clear seeing.";

// Builds a retrieval chunk map with every field filled; only doc_id and text vary between calls.
Json folder_chunk(const std::string& path, const std::string& text = "Some scroll text.") {
  return Json{{"doc_id", path}, {"span", Json::array({0, 17})}, {"ts", 0.0},
              {"epoch", nullptr}, {"score", 0.9}, {"symbols", Json::array()}, {"text", text}};
}

// Builds a run-context map with the profile nested under user. The retrieval list defaults to
// empty, which leaves the metadata line empty.
Json ctx(Json retrieval = Json::array(), std::string query = "What is the pond?",
         Json profile = Json::object()) {
  return Json{{"user", Json{{"id", "t1"}, {"token", "tok"}, {"profile", std::move(profile)}}},
              {"query", std::move(query)}, {"intent", nullptr}, {"refined_query", nullptr},
              {"retrieval", std::move(retrieval)}};
}

// Builds a lucidity map from sage, novice and question text, with an empty source list.
Json lucid(std::string sage, std::string novice = "", std::string gq = "") {
  return Json{{"novice", std::move(novice)}, {"sage", std::move(sage)},
              {"guiding_question", std::move(gq)}, {"sources", Json::array()}};
}

TEST(RendererTest, TypicalSageTextWithFolderScroll) {
  // The sage header line is dropped, and each body sentence, mantra sentences included, gets its
  // own line. The id comes only from the first chunk, with the directory and ".md" removed.
  Json c = ctx(Json::array({folder_chunk("/srv/app/lore-scrolls/RIVO_L025.md"),
                            folder_chunk("/srv/app/lore-scrolls/RIVO_L026.md")}));
  std::string out =
      render_reflection(c, lucid(kSage, "", "Which truth about pond asks attention?"));
  EXPECT_EQ(out, std::string(kHeaderEn) +
                     "\nid: RIVO_L025.\n\n"
                     "The pond is quiet.\nIt holds the sky.\n🌊 Steady breath.\n"
                     "🍃 Gentle focus.\n🌀 Clear seeing.\n\n"
                     "**Guiding Question:** Which truth about pond asks attention?\n\n" +
                     kMantraEn);
}

TEST(RendererTest, ChineseLayout) {
  Json c = ctx(Json::array({folder_chunk("/lore/RIVO_L025.md")}), "卷轴说了什么");
  // Chinese output uses the Chinese header, question label and mantra. The metadata fields get no
  // closing period, and no space follows the full-width colon.
  std::string out = render_reflection(c, lucid("一。\n二。\n三。", "", "为什么？"));
  EXPECT_EQ(out, std::string(kHeaderZh) + "\nid: RIVO_L025\n\n一。\n二。\n三。\n\n" +
                     "**引导之问：**为什么？\n\n" + kMantraZh);
}

TEST(RendererTest, LanguageChoice) {
  struct Case {
    Json profile;
    std::string query;
    bool chinese;
  };
  // A preference counts as Chinese when it is "cn", or a zh tag for mainland or Taiwan in any
  // case, joined with "-" or "_". Apart from that, any CJK unified ideograph in the query switches
  // to Chinese whatever the preference. A non-string preference or a null profile is ignored.
  const Case cases[] = {
      {Json::object(), "What is the pond?", false},
      {Json{{"language_pref", "zh-tw"}}, "What is the pond?", true},
      {Json{{"language_pref", "Zh_Cn"}}, "What is the pond?", true},
      {Json{{"language_pref", "cn"}}, "What is the pond?", true},
      {Json{{"language_pref", "zh-hk"}}, "What is the pond?", false},
      {Json{{"language_pref", "en"}}, "What is 卷?", true},
      {Json{{"language_pref", 7}}, "pond", false},
      {nullptr, "池", true},
      {Json::object(), "ポンド", false},          // kana is not a CJK unified ideograph
  };
  for (const auto& c : cases) {
    std::string out = render_reflection(ctx(Json::array(), c.query, c.profile), lucid(""));
    EXPECT_EQ(out.starts_with(kHeaderZh), c.chinese) << c.profile.dump() << " " << c.query;
  }
  // A context with no user object renders in English.
  Json no_user = Json{{"query", "pond"}};
  EXPECT_TRUE(render_reflection(no_user, lucid("")).starts_with(kHeaderEn));
}

TEST(RendererTest, HeaderFieldsFromChunkMetadata) {
  // Header fields come from the first two chunks, and the earliest chunk holding a field wins. The
  // first chunk gives id, prev_id (read from "prev_L_id") and source (read from "origin"); the
  // second gives next_id and title. None of the third chunk's values appear.
  Json first = Json{{"doc_id", "scrolls/RIVO_X1.MARKDOWN"},
                    {"meta", Json{{"prev_L_id", "RIVO_X0"}, {"origin", "ledger"}}}};
  Json second = Json{{"id", "ignored"},
                     {"title", "The Pond"},
                     {"meta", Json{{"next_id", "RIVO_X2"}, {"source", "later"}}}};
  Json third = Json{{"title", "Too late"}, {"meta", Json{{"prev_id", "never"}}}};
  Json c = ctx(Json::array({first, second, third}));
  EXPECT_TRUE(render_reflection(c, lucid("")).starts_with(
      std::string(kHeaderEn) +
      "\nid: RIVO_X1. prev_id: RIVO_X0. next_id: RIVO_X2. Title: The Pond. Source: ledger.\n\n"));

  // The Chinese header puts each field on its own line and translates the Title and Source labels.
  Json zh = ctx(Json::array({first, second}), "池");
  EXPECT_TRUE(render_reflection(zh, lucid("")).starts_with(
      std::string(kHeaderZh) +
      "\nid: RIVO_X1\nprev_id: RIVO_X0\nnext_id: RIVO_X2\n标题: The Pond\n来源: ledger\n\n"));

  struct IdCase {
    const char* doc_id;
    const char* header;
  };
  // An id keeps only the text after the last "/". ".md" and ".MARKDOWN" are removed, but ".txt"
  // stays.
  const IdCase ids[] = {{"SYNTH://echo", "\nid: echo."},
                        {"notes/RIVO_L9.txt", "\nid: RIVO_L9.txt."},
                        {"RIVO_L025.md", "\nid: RIVO_L025."}};
  for (const auto& id : ids) {
    Json one = ctx(Json::array({Json{{"doc_id", id.doc_id}}}));
    EXPECT_TRUE(render_reflection(one, lucid("")).starts_with(std::string(kHeaderEn) + id.header))
        << id.doc_id;
  }
  // With no retrieval the metadata line is empty, so the header is followed directly by a blank
  // line.
  EXPECT_TRUE(render_reflection(ctx(), lucid("")).starts_with(std::string(kHeaderEn) + "\n\n"));
}

TEST(RendererTest, HeaderAndPathLikeLinesAreRemoved) {
  // The first nine lines are all removed from the body. Each is a header field, a scroll id, a
  // file path, an "ID" line with a full-width colon, or a header phrase in either language.
  const std::string sage =
      "Title: The Pond\nSource: ledger\nsee RIVO_L001.md\nRIVO_L025\n/srv/lore\nC:\\lore\n"
      "ID： x\nA reflection from the scrolls today\n卷轴回响\n"
      "First kept line\nSecond kept line\nThird kept line";
  std::string out = render_reflection(ctx(), lucid(sage));
  EXPECT_EQ(out, std::string(kHeaderEn) + "\n\nFirst kept line\nSecond kept line\nThird kept line\n\n" +
                     kMantraEn);
}

TEST(RendererTest, BodyLinesAreTrimmedDeduplicatedAndCapped) {
  struct Case {
    std::string sage;
    std::string body;
  };
  // Bullet marks and a trailing "·" are stripped. A line equal to the one before it is dropped,
  // but later repeats stay. At most six lines are kept, blank lines vanish and no end mark is
  // added.
  const Case cases[] = {
      {"• one\n• one\n- two\n— three ·", "one\ntwo\nthree"},
      {"one\ntwo\none\nthree", "one\ntwo\none\nthree"},
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6"},
      {"a\n\n\n\nb\nc", "a\nb\nc"},
      {"Single line without end", "Single line without end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_reflection(ctx(), lucid(c.sage)),
              std::string(kHeaderEn) + "\n\n" + c.body + "\n\n" + kMantraEn)
        << c.sage;
  }
}

TEST(RendererTest, NoviceIsUsedWhenSageIsEmpty) {
  // An empty sage text lets the novice text supply the body, one sentence per line.
  std::string out = render_reflection(ctx(), lucid("", "One. Two. Three."));
  EXPECT_EQ(out, std::string(kHeaderEn) + "\n\nOne.\nTwo.\nThree.\n\n" + kMantraEn);
}

TEST(RendererTest, RetrievalFallbackWhenTheBodyIsThin) {
  // One sage line is too thin, so the body is rebuilt from retrieval sentences and the thin line
  // is not kept. Header-field lines, very short sentences and the 202-character sentence are
  // skipped. Three lines are gathered by the fifth chunk, so the sixth adds nothing.
  Json chunks = Json::array({
      folder_chunk("/l/RIVO_L1.md", "Title: ignored\nShort. The first usable sentence is here. More."),
      folder_chunk("/l/RIVO_L2.md", ""),
      folder_chunk("/l/RIVO_L3.md", "Tiny. Also tiny."),
      folder_chunk("/l/RIVO_L4.md", "A second usable line from the fourth chunk."),
      folder_chunk("/l/RIVO_L5.md", std::string(201, 'x') + ". Fifth chunk piece is fine."),
      folder_chunk("/l/RIVO_L6.md", "Sixth chunk is never looked at, it is too late."),
  });
  std::string out = render_reflection(ctx(chunks), lucid("One line only"));
  EXPECT_EQ(out, std::string(kHeaderEn) +
                     "\nid: RIVO_L1.\n\nThe first usable sentence is here.\n"
                     "A second usable line from the fourth chunk.\nFifth chunk piece is fine.\n\n" +
                     kMantraEn);

  // Nothing usable anywhere: the body is an ellipsis.
  Json useless = Json::array({folder_chunk("/l/RIVO_L1.md", "Tiny.")});
  // With empty lucidity texts and no usable retrieval sentence, the body is a lone ellipsis.
  EXPECT_EQ(render_reflection(ctx(useless), lucid("", "")),
            std::string(kHeaderEn) + "\nid: RIVO_L1.\n\n…\n\n" + kMantraEn);
}

TEST(RendererTest, GuidingQuestionRules) {
  const std::string long_q = std::string(160, 'q') + "?";
  struct Case {
    std::string gq;
    Json title;
    std::string expected;  // empty: no question line
  };
  // A question is trimmed and kept only if four things hold: it is at most 160 characters, it has
  // a single question mark (ASCII or full-width), it has at least one, and it does not contain the
  // header phrase. When the question is rejected, a chunk title that is itself a question takes
  // its place; a plain title does not.
  const Case cases[] = {
      {"  Which truth about pond asks attention?  ", nullptr, "Which truth about pond asks attention?"},
      {"为什么？", nullptr, "为什么？"},
      {long_q.substr(1), nullptr, long_q.substr(1)},  // 160 characters
      {long_q, nullptr, ""},
      {"Why? Why? Why?", nullptr, ""},
      {"A question without a mark", nullptr, ""},
      {"Is this A Reflection From The Scrolls?", nullptr, ""},
      {long_q, "Where is the pond?", "Where is the pond?"},
      {"", "The Pond", ""},
  };
  for (const auto& c : cases) {
    Json chunk = Json{{"doc_id", "RIVO_L1.md"}, {"text", ""}};
    if (!c.title.is_null()) chunk["title"] = c.title;
    // The three-line sage text keeps the retrieval fallback out, so only the question line differs
    // between cases.
    std::string out = render_reflection(ctx(Json::array({chunk})), lucid("a\nb\nc", "", c.gq));
    const std::string line = "\n\n**Guiding Question:** " + c.expected + "\n\n";
    if (c.expected.empty()) {
      EXPECT_EQ(out.find("Guiding Question"), std::string::npos) << c.gq;
    } else {
      EXPECT_NE(out.find(line), std::string::npos) << c.gq;
    }
  }
}

TEST(RendererTest, TypedLucidityMatchesMap) {
  // The LucidityOut overload must render exactly like the equivalent map.
  LucidityOut lo;
  lo.sage = kSage;
  lo.guiding_question = "Why?";
  Json c = ctx(Json::array({folder_chunk("/l/RIVO_L1.md")}));
  EXPECT_EQ(render_reflection(c, lo), render_reflection(c, lucid(kSage, "", "Why?")));
}

TEST(RendererTest, MalformedInputsNeverThrow) {
  // Wrong types at every level, non-object contexts included, must still render and end in one of
  // the two mantras.
  const Json ctxs[] = {Json(), Json::array(), Json{{"user", "x"}, {"retrieval", "x"}},
                       Json{{"user", Json{{"profile", 3}}}, {"retrieval", Json::array({1, nullptr, "s"})}},
                       ctx(Json::array({Json{{"doc_id", 5}, {"title", true}, {"meta", "m"}}}))};
  const Json outs[] = {Json(), Json::array(), Json{{"sage", 1}, {"novice", nullptr}},
                       lucid("\u00A0\u00A0"), lucid("🪞🌊🍃🌀"), lucid("   \n  ")};
  for (const auto& c : ctxs) {
    for (const auto& o : outs) {
      std::string out;
      EXPECT_NO_THROW(out = render_reflection(c, o)) << c.dump() << o.dump();
      EXPECT_TRUE(out.ends_with(kMantraEn) || out.ends_with(kMantraZh));
    }
  }
}

TEST(RendererTest, RunContextReadsAsItsMapForm) {
  struct Case {
    const char* name;
    Json profile;
    std::string query;
    Json retrieval;
    Json lucidity;
  };
  // A RunCtx must render the same as its to_dict map, including when retrieval is never assigned.
  const std::vector<Case> cases = {
      {"english scroll", Json::object(), "What is the pond?",
       Json::array({folder_chunk("RIVO_L/pond.md")}), lucid(kSage, "", "Why the pond?")},
      {"chinese preference", Json{{"language_pref", "zh"}}, "What is the pond?", Json::array(),
       lucid("")},
      {"chinese question", Json::object(), "池塘是什么", Json::array(), lucid("一。\n二。")},
      {"retrieval never set", Json::object(), "What is the pond?", nullptr, lucid("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCtx run(Json{{"id", "t1"}, {"token", "tok"}, {"profile", c.profile}}, c.query);
    if (!c.retrieval.is_null()) run.retrieval = c.retrieval;
    EXPECT_EQ(render_reflection(run, c.lucidity), render_reflection(run.to_dict(), c.lucidity));
  }
}

}  // namespace
}  // namespace sg
