/*
 * Tests Synthesis::weave, which turns retrieval chunks into a draft text and a trace. Chunks with
 * text are read in order, at most six of them. Each is cleaned, dropped as SHORT when under 40
 * code points, shortened past 600, and given normalised dashes, quotes, bullets and punctuation.
 * Repeated passages merge into one paragraph while every used chunk stays in the trace, and
 * several used chunks get a fixed lead-in with blank lines between paragraphs. The trace records
 * node and drop counts, chosen doc_ids, used chunks, drop reasons and one footnote per doc_id.
 */
#include "compose/synthesis.h"

#include <gtest/gtest.h>

#include <string>

namespace sg {
namespace {

constexpr const char* kLeadIn = "A brief weave from multiple scrolls:";
const std::string kPassage = "The still pond keeps the memory of every traveler who paused.";

// Builds a chunk map. The span covers the text's bytes, and doc_id and epoch may be any Json, null
// included.
Json chunk(const std::string& text, Json doc_id = "RIVO_L025.md", Json epoch = nullptr) {
  Json c = Json::object();
  c["doc_id"] = std::move(doc_id);
  c["span"] = Json::array({0, text.size()});
  c["ts"] = 0.0;
  c["epoch"] = std::move(epoch);
  c["score"] = 0.5;
  c["symbols"] = Json::array();
  c["text"] = text;
  return c;
}

class SynthesisTest : public ::testing::Test {
 protected:
  EnhancedConfig config;
  Synthesis synth{config};
};

TEST_F(SynthesisTest, NothingUsableGivesEmptyDraftAndEmptyTrace) {
  // Blank text, non-object entries and non-string text leave nothing to weave, and non-list inputs
  // act like an empty list. The trace is therefore all zeros and empty lists.
  Json no_text = Json::array({chunk("   \n\t "), Json::object(), 5, "text", nullptr});
  Json text_not_string = Json::array({Json{{"doc_id", "a"}, {"text", 42}}});
  for (const Json& input : {Json::array(), Json(), Json::object(), no_text, text_not_string}) {
    Draft w = synth.weave(input);
    EXPECT_EQ(w.text, "");
    EXPECT_EQ(w.trace.to_json().dump(),
              R"({"graph_stats":{"nodes":0,"dropped":0},"chosen_paths":[],"used":[],)"
              R"("dropped":[],"sources_footnote":[]})")
        << input.dump();
  }
}

TEST_F(SynthesisTest, OneChunkIsTheDraftWithoutLeadIn) {
  // A single paragraph becomes the draft with no lead-in. The trace keeps the full path as given,
  // the whole chunk in used, and the epoch after "·" in the footnote.
  Json in = Json::array({chunk(kPassage, "/srv/lore-scrolls/RIVO_L025.md", "E3")});
  Draft w = synth.weave(in);
  EXPECT_EQ(w.text, kPassage);
  EXPECT_EQ(w.trace.to_json()["graph_stats"], (Json{{"nodes", 1}, {"dropped", 0}}));
  EXPECT_EQ(w.trace.to_json()["chosen_paths"], Json::array({"/srv/lore-scrolls/RIVO_L025.md"}));
  EXPECT_EQ(*w.trace.used, in);  // the chunk itself, every key kept
  EXPECT_EQ(w.trace.to_json()["sources_footnote"],
            Json::array({"- /srv/lore-scrolls/RIVO_L025.md · E3"}));
}

TEST_F(SynthesisTest, RepeatedPassagesKeepBothChunksButOneParagraph) {
  // Case, outer quotes and inner whitespace do not make a paragraph new.
  Json in = Json::array({chunk(kPassage, "a.md"), chunk("\"" + kPassage + "\"", "b.md"),
                         chunk("THE STILL POND   keeps the memory of every traveler who paused.",
                               "a.md")});
  // The three texts reduce to one paragraph, yet all count as nodes and used chunks, and the
  // lead-in still appears. The footnote lists each doc_id once, in first-seen order.
  Draft w = synth.weave(in);
  EXPECT_EQ(w.text, std::string(kLeadIn) + "\n\n" + kPassage);
  EXPECT_EQ(w.trace.to_json()["graph_stats"]["nodes"], 3);
  EXPECT_EQ(w.trace.used->size(), 3u);
  EXPECT_EQ(w.trace.to_json()["sources_footnote"], Json::array({"- a.md", "- b.md"}));
}

TEST_F(SynthesisTest, OnlyTheFirstSixChunksWithTextAreLookedAt) {
  Json in = Json::array();
  // Only the six short chunks are examined, and all are dropped. The long passage in the eighth
  // entry never reaches the draft.
  in.push_back(chunk(""));  // no text: skipped, does not count toward six
  for (int i = 0; i < 6; ++i) in.push_back(chunk("too short", "s" + std::to_string(i)));
  in.push_back(chunk(kPassage, "late.md"));
  Draft w = synth.weave(in);
  EXPECT_EQ(w.text, "");
  EXPECT_EQ(w.trace.to_json()["graph_stats"], (Json{{"nodes", 0}, {"dropped", 6}}));
  EXPECT_EQ(w.trace.to_json()["dropped"],
            Json::array({"SHORT:s0", "SHORT:s1", "SHORT:s2", "SHORT:s3", "SHORT:s4", "SHORT:s5"}));
  EXPECT_TRUE(w.trace.used->empty());
}

TEST_F(SynthesisTest, MinimumLengthCountsCleanedCodePoints) {
  const std::string forty(40, 'x');
  struct Case {
    std::string text;
    Json doc_id;
    bool used;
    std::string dropped_entry;
  };
  // The 40-code-point minimum is counted after cleaning. A missing or empty doc_id is reported as
  // "doc" in the drop entry.
  const Case cases[] = {
      {std::string(39, 'x'), "RIVO_L001.md", false, "SHORT:RIVO_L001.md"},
      {forty, "RIVO_L001.md", true, ""},
      {std::string(39, 'x'), nullptr, false, "SHORT:doc"},
      {std::string(39, 'x'), "", false, "SHORT:doc"},
      // Zero-width characters and outer whitespace do not count.
      {"\u200B  " + std::string(39, 'x') + "\uFEFF\u200D \n", "z.md", false, "SHORT:z.md"},
      // 40 code points of CJK text (120 bytes) are long enough.
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "池"; return s; }(), "c.md", true, ""},
  };
  for (const auto& c : cases) {
    Draft w = synth.weave(Json::array({chunk(c.text, c.doc_id)}));
    EXPECT_EQ(w.trace.used->size(), c.used ? 1u : 0u) << c.text;
    if (!c.used) {
      EXPECT_EQ(w.trace.to_json()["dropped"], Json::array({c.dropped_entry}));
    }
  }
}

TEST_F(SynthesisTest, CleaningCollapsesSpacingAndDropsZeroWidth) {
  // Zero-width characters are removed, and runs of spaces, tabs and no-break spaces become one
  // space. Four newlines become two, and the ends are trimmed.
  std::string raw = "  The\u200B pond\u00A0\u00A0 \t keeps\n\n\n\n" + kPassage + "  ";
  Draft w = synth.weave(Json::array({chunk(raw)}));
  EXPECT_EQ(w.text, "The pond keeps\n\n" + kPassage);
}

TEST_F(SynthesisTest, LongParagraphsAreShortenedAtASentenceEndOrASpace) {
  auto run = [](char c, size_t n) { return std::string(n, c); };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Past 600 code points a paragraph is cut in one of three ways. It ends after the last sentence
  // end if that lies late enough (ends at 500 and 401 do, one at 200 does not). Failing that, it
  // ends at the last late space (450 does, 300 does not). Otherwise it is cut hard at 600. A
  // closing curly quote stays with its sentence and becomes straight.
  const Case cases[] = {
      {"sentence end at 500", run('a', 499) + "." + " " + run('b', 199),
       run('a', 499) + "."},
      {"closing quote belongs to the sentence end", run('a', 400) + ".\u201D " + run('b', 297),
       run('a', 400) + ".\""},
      {"sentence end too early, space at 450",
       run('x', 199) + ". " + run('y', 249) + " " + run('z', 249), run('x', 199) + ". " + run('y', 249)},
      {"space at 300 is not late enough", run('a', 300) + " " + run('b', 399),
       run('a', 300) + " " + run('b', 299)},
      {"neither: cut at 600", run('w', 700), run('w', 600)},
      {"600 exactly stays whole", run('v', 600), run('v', 600)},
  };
  for (const auto& c : cases) {
    Draft w = synth.weave(Json::array({chunk(c.text)}));
    EXPECT_EQ(w.text, c.expected) << c.name;
  }
}

TEST_F(SynthesisTest, CadenceNormalisesDashesQuotesBulletsAndPunctuation) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string tail = " and the pond keeps its long memory of rain";
  // Hyphens inside words or dates become spaced em dashes, and so does a spaced en dash, but an
  // unspaced em dash stays. Curly quotes straighten, spaces before punctuation go, and "*" or "•"
  // bullets become "• ". The shared tail keeps every text over 40 code points.
  const Case cases[] = {
      {"The rite of 2024-04-20 began" + tail, "The rite of 2024 — 04 — 20 began" + tail},
      {"A self-check ran at dawn" + tail, "A self — check ran at dawn" + tail},
      {"Rivo \u2013 the people\u2014and the pond" + tail, "Rivo — the people—and the pond" + tail},
      {"The word \u201Cstill\u201D isn\u2019t \u2018empty\u2019" + tail,
       "The word \"still\" isn't 'empty'" + tail},
      {"Patience , they said ; wait !" + tail, "Patience, they said; wait!" + tail},
      {"Three truths:\n* breath holds\n\u2022   focus stays\n" + tail,
       "Three truths:\n• breath holds\n• focus stays\n" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(synth.weave(Json::array({chunk(c.text)})).text, c.expected) << c.text;
  }
}

TEST_F(SynthesisTest, PassageStartingWithHyphenJoinsThePreviousParagraph) {
  // A passage opening with "- " becomes " — …" and is appended to the previous paragraph, which
  // here is the lead-in line.
  Json in = Json::array({chunk("- the covenant holds every traveler close to the pond", "a.md"),
                         chunk(kPassage, "b.md")});
  EXPECT_EQ(synth.weave(in).text,
            std::string(kLeadIn) + " — the covenant holds every traveler close to the pond\n\n" +
                kPassage);
}

TEST_F(SynthesisTest, EchoChunkAndMissingIds) {
  const std::string question = "Who keeps the memory of the still pond in Rivoland?";
  // The echo id is woven like any other and keeps its "E?" epoch in the footnote. A short echo is
  // dropped like any chunk.
  Json echo = chunk(question, "SYNTH://echo", "E?");
  Draft used = synth.weave(Json::array({echo}));
  EXPECT_EQ(used.trace.to_json()["sources_footnote"], Json::array({"- SYNTH://echo · E?"}));

  Draft short_echo = synth.weave(Json::array({chunk("What is Rivo?", "SYNTH://echo", "E?")}));
  EXPECT_EQ(short_echo.trace.to_json()["dropped"], Json::array({"SHORT:SYNTH://echo"}));

  // A missing doc_id appears as null in chosen_paths and a blank one appears unchanged, but both
  // print as "unknown" in the footnote. The epoch is trimmed, and a blank epoch is left off.
  Json no_id = Json{{"text", kPassage}, {"epoch", "  "}};
  Json blank_id = chunk(kPassage + " Again.", "   ", " E2 ");
  Draft w = synth.weave(Json::array({no_id, blank_id}));
  EXPECT_EQ(w.trace.to_json()["chosen_paths"], Json::array({nullptr, "   "}));
  EXPECT_EQ(w.trace.to_json()["sources_footnote"], Json::array({"- unknown", "- unknown · E2"}));
}

TEST_F(SynthesisTest, TypedChunksWeaveLikeTheirMaps) {
  // Typed RetrievalChunk input must weave to the same text and trace as its to_json maps.
  RetrievalChunk a;
  a.doc_id = "RIVO_L025.md";
  a.epoch = "E1";
  a.text = kPassage;
  RetrievalChunk b = a;
  b.doc_id = "RIVO_QA127.md";
  b.text = "Mossel guards the threshold where the lantern light thins out.";
  Draft typed = synth.weave(std::vector<RetrievalChunk>{a, b});
  Draft mapped = synth.weave(Json::array({a.to_json(), b.to_json()}));
  EXPECT_EQ(typed.text, mapped.text);
  EXPECT_EQ(typed.trace.to_json(), mapped.trace.to_json());
}

TEST_F(SynthesisTest, UnicodeInputsNeverThrow) {
  // Blank, emoji, CJK and truncated UTF-8 texts must not throw, even paired with a null doc_id and
  // a numeric epoch.
  const std::string texts[] = {
      "\u00A0\u00A0\u00A0", "🪞🌊🍃🌀 " + kPassage + " 🪞",
      "静水之池记得每一位停下脚步的旅人。它映照天空，也映照心。池塘很静。",
      "\u201C" + kPassage + "\u201D", std::string("\xE2\x80", 2) + kPassage};
  for (const auto& t : texts) {
    EXPECT_NO_THROW(synth.weave(Json::array({chunk(t), chunk(t, nullptr, 7)}))) << t;
  }
}

}  // namespace
}  // namespace sg
