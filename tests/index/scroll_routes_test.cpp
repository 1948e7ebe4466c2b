/*
 * Tests the scroll HTTP routes against a ScrollIndex built from a temporary folder, once in
 * full-text mode and once in memory mode. The fixture writes files, indexes them with `load()`,
 * and sends requests through `call()`, which picks the listing route or the single-scroll route
 * and turns thrown refusals into error responses. The cases cover one scroll's text and its cache
 * validators, duplicate names, refused names, listing with paging, filters and sorting, and 422
 * validation details. A last test drops the names table from an existing index file and checks
 * that lookup by name still works.
 */
#include "index/scroll_routes.h"

#include <tuple>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "index/scroll_lookup.h"
#include "util/sqlite.h"

namespace sg::index {
namespace {

using testing::TempRoot;
using testing::set_mtime;
namespace fs = std::filesystem;

// The parameter picks the mode: true probes for full-text search, false forces memory mode.
class ScrollRoutes : public ::testing::TestWithParam<bool> {
 protected:
  // The false case passes a probe that always answers false, so the index never uses full-text
  // search.
  ScrollRoutes()
      : idx(root.db(), GetParam() ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; }) {
    // Routes are added in the body, after `idx` exists, because the handlers are bound to it.
    add_scroll_routes(routes, idx);
  }

  // Captures stdout to keep indexing output out of the test log.
  void load() {
    ::testing::internal::CaptureStdout();
    idx.load_index_from_folder(root.scrolls(), "**/*");
    ::testing::internal::GetCapturedStdout();
  }

  // The answer of the route serving `path`, refusals (HttpError) included.
  web::Response call(const std::string& path, web::Pairs query = {}, web::Pairs headers = {},
                     const std::string& method = "GET") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.headers = std::move(headers);
    // Assumes `add_scroll_routes` registers the listing route first and the single-scroll route
    // second.
    const web::Route& route = routes.all()[path == kScrollsPath ? 0 : 1];
    // Fails the test when the chosen route does not accept the method.
    EXPECT_NE(std::find(route.methods.begin(), route.methods.end(), method), route.methods.end());
    try {
      return route.handler(req);
    } catch (...) {
      // Refusals are thrown as exceptions, so converting them here lets tests assert on 404 and
      // 422 answers like ordinary ones.
      return web::error_response(std::current_exception());
    }
  }

  static std::string header(const web::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "<none>";
  }

  // Must be declared before `idx`, whose initializer reads `root.db()`.
  TempRoot root;
  ScrollIndex idx;
  web::Routes routes;
};

TEST_P(ScrollRoutes, ServesTheIndexedTextWithItsValidators) {
  const auto p = root.write("RIVO_L063.md", "# The Heron\nThe heron **waits** by the reeds.\n");
  // The half second of nanoseconds does not appear in Last-Modified, which has whole-second
  // resolution.
  set_mtime(p, 1700000000, 500000000);
  load();
  // Deleting the file proves that the body comes from the index, not from disk.
  fs::remove(p);  // served from the index, never from the folder

  web::Response r = call("/scrolls/RIVO_L063");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(r.body, "# The Heron\nThe heron **waits** by the reeds.\n");
  EXPECT_EQ(header(r, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
  const std::string etag = header(r, "ETag");
  // 34 characters: a quote, 32 characters, then a closing quote.
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(call("/scrolls/RIVO_L063", {}, {}, "HEAD").status, 200);  // the server drops the body

  // If-None-Match under the weak comparison; anything else gets the text again.
  const std::vector<std::pair<std::string, int>> cases = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304},
      {"\"other\"", 200}, {etag.substr(1, 32), 200}, {"", 200},
  };
  // The substring case sends the bare 32 characters without quotes, which do not match; the empty
  // header also gets the full text.
  for (const auto& [inm, status] : cases) {
    web::Response c = call("/scrolls/RIVO_L063", {}, {{"if-none-match", inm}});
    EXPECT_EQ(c.status, status) << inm;
    // Only 304 answers are checked for an empty body, no content type and the same ETag.
    if (status != 304) continue;
    EXPECT_EQ(c.body, "") << inm;
    EXPECT_EQ(c.content_type, "") << inm;
    EXPECT_EQ(header(c, "ETag"), etag) << inm;
  }

  // A new text under a new time is a new validator.
  root.write("RIVO_L063.md", "# The Heron\nThe heron has flown.\n");
  // The rewrite gets the current time as its mtime, so both the text and the time differ from
  // before.
  load();
  web::Response changed = call("/scrolls/RIVO_L063", {}, {{"if-none-match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "# The Heron\nThe heron has flown.\n");
  EXPECT_NE(header(changed, "ETag"), etag);
}

// Two files with the same stem in different folders must collapse to one listed name.
TEST_P(ScrollRoutes, TheMostRecentlyIndexedOfANameWins) {
  const auto a = root.write("east/RIVO_L007.md", "east text");
  const auto b = root.write("west/RIVO_L007.md", "west text");
  set_mtime(a, 1700000000);
  set_mtime(b, 1700000100);
  load();
  EXPECT_EQ(Json::parse(call(kScrollsPath).body).size(), 1u);  // each name once
  const std::string first = call("/scrolls/RIVO_L007").body;
  // Which file is served first is not fixed, so either text is accepted.
  ASSERT_TRUE(first == "east text" || first == "west text") << first;
  // Memory mode is skipped because it rebuilds the list at every load.
  if (!GetParam()) return;  // memory mode rebuilds the whole list at every load
  // Re-index the one not served, with an older time than before: indexing order decides.
  const bool east_first = first == "east text";
  // The older mtime shows that the most recently indexed file wins, not the newest one.
  set_mtime(east_first ? b : a, 1600000000);
  load();
  EXPECT_EQ(call("/scrolls/RIVO_L007").body, east_first ? "west text" : "east text");
}

// Everything except a bare indexed name must answer 404 with the same JSON body.
TEST_P(ScrollRoutes, NamesThatCannotNameAScrollAnswer404) {
  root.write("RIVO_L063.md", "# Top\ntop text");
  root.write("sub/RIVO_L064.md", "# Below\nbelow text");
  // This file is indexed, but its name has "..", so "/scrolls/a..b" must still be refused.
  root.write("a..b.md", "dots inside a name");
  load();
  // A look-up by the last path part would find each of these.
  for (const char* path : {"/scrolls/sub/RIVO_L064", "/scrolls/../RIVO_L063", "/scrolls/./RIVO_L063",
                           "/scrolls/..", "/scrolls/.", "/scrolls/", "/scrolls/RIVO_L063.md",
                           "/scrolls/NOPE", "/scrolls/a..b", "/scrolls/sub\\RIVO_L064"}) {
    web::Response r = call(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"detail":"Scroll not found"})") << path;
  }
  // An overlong name is a validation error (422) located at the path parameter, not a 404.
  web::Response long_name = call("/scrolls/" + std::string(kMaxScrollNameChars + 1, 'x'));
  EXPECT_EQ(long_name.status, 422);
  EXPECT_EQ(Json::parse(long_name.body)["detail"][0]["loc"], Json::parse(R"(["path", "name"])"));
  // A scroll in a subfolder is reached by its bare name only.
  EXPECT_EQ(call("/scrolls/RIVO_L064").status, 200);
}

// The listing is sorted by name and skips notes.json. Titles come from the "# " heading or, for
// .txt, the first line.
TEST_P(ScrollRoutes, ListsNamesInOrderPageByPage) {
  root.write("RIVO_QA002.md", "# Asked\nq");
  root.write("b/RIVO_L010.md", "# Ten\nt");
  root.write("RIVO_F001.txt", "Plain first line\nf");
  root.write("notes.json", "{}");
  load();
  const Json all = Json::parse(call(kScrollsPath).body);
  EXPECT_EQ(all, Json::parse(R"([
    {"name": "RIVO_F001", "title": "Plain first line", "epoch": null},
    {"name": "RIVO_L010", "title": "Ten", "epoch": null},
    {"name": "RIVO_QA002", "title": "Asked", "epoch": null}])"));
  // For example, limit 500 with offset 1 returns the last two of three; offset 3 is past the end
  // and gives an empty page.
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> pages = {
      {"2", "0", {"RIVO_F001", "RIVO_L010"}},
      {"2", "2", {"RIVO_QA002"}},
      {"500", "1", {"RIVO_L010", "RIVO_QA002"}},
      {"1", "3", {}},
  };
  for (const auto& [limit, offset, want] : pages) {
    const Json page = Json::parse(call(kScrollsPath, {{"limit", limit}, {"offset", offset}}).body);
    std::vector<std::string> got;
    for (const auto& item : page) got.push_back(item["name"]);
    EXPECT_EQ(got, want) << limit << " " << offset;
  }
}

// The names of a list answer, in order.
std::vector<std::string> listed_names(const web::Response& r) {
  std::vector<std::string> got;
  for (const auto& item : Json::parse(r.body)) got.push_back(item["name"]);
  return got;
}

// Ämber has a non-ASCII first letter and sorts after the ASCII titles under sort=title.
TEST_P(ScrollRoutes, FiltersByTitleWordsAndSeriesAndSortsByTitle) {
  root.write("RIVO_QA001.md", "# Q&A: Who guards the Leaf of Plenty?\nq");
  root.write("RIVO_QA002.md", "# Q&A: Why was the leaf burned?\nq");
  root.write("RIVO_L010.md", "# Autumn leaflets and the plenty\nl");
  root.write("RIVO_L011.md", "# Ämber Coffer\nl");
  root.write("sub/RIVO_L012.md", "# Anchor\nl");
  load();
  // Example for sort=title, q=the: L010 "Autumn…", QA001 "Q&A: Who…" and QA002 "Q&A: Why…" match,
  // and offset 1 leaves QA001 and QA002.
  const std::vector<std::pair<web::Pairs, std::vector<std::string>>> cases = {
      {{{"q", "LEAF"}}, {"RIVO_L010", "RIVO_QA001", "RIVO_QA002"}},    // any case, inside "leaflets" too
      {{{"q", "leaf  plenty"}}, {"RIVO_L010", "RIVO_QA001"}},            // every word must occur
      {{{"q", "ämber"}}, {"RIVO_L011"}},                                  // non-ASCII case folding
      {{{"q", "heron"}}, {}},
      {{{"q", ""}}, {"RIVO_L010", "RIVO_L011", "RIVO_L012", "RIVO_QA001", "RIVO_QA002"}},
      {{{"series", "rivo_qa"}}, {"RIVO_QA001", "RIVO_QA002"}},
      {{{"series", "RIVO_Q"}}, {"RIVO_QA001", "RIVO_QA002"}},             // a series prefix
      {{{"series", "RIVO_LX"}}, {}},
      {{{"series", "RIVO_QA"}, {"q", "leaf"}, {"limit", "1"}, {"offset", "1"}}, {"RIVO_QA002"}},
      {{{"q", "leaf"}, {"limit", "2"}}, {"RIVO_L010", "RIVO_QA001"}},
      {{{"q", "leaf"}, {"offset", "3"}}, {}},
      {{{"sort", "title"}}, {"RIVO_L012", "RIVO_L010", "RIVO_QA001", "RIVO_QA002", "RIVO_L011"}},
      {{{"sort", "title"}, {"q", "the"}, {"offset", "1"}}, {"RIVO_QA001", "RIVO_QA002"}},
      {{{"sort", "name"}, {"series", "RIVO_L"}, {"limit", "2"}, {"offset", "1"}}, {"RIVO_L011", "RIVO_L012"}},
  };
  for (const auto& [query, want] : cases) {
    web::Response r = call(kScrollsPath, query);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string shown;
    for (const auto& [k, v] : query) shown += k + "=" + v + " ";
    EXPECT_EQ(listed_names(r), want) << shown;
  }
}

// Nothing is indexed, so these errors come from checking the query alone.
TEST_P(ScrollRoutes, BadPagingAnswers422ForEveryBadValue) {
  const std::vector<std::pair<web::Pairs, std::string>> cases = {
      {{{"limit", "0"}}, R"([{"loc":["query","limit"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
      {{{"limit", "501"}}, R"([{"loc":["query","limit"],"msg":"Input should be less than or equal to 500","type":"less_than_equal"}])"},
      {{{"offset", "-1"}}, R"([{"loc":["query","offset"],"msg":"Input should be greater than or equal to 0","type":"greater_than_equal"}])"},
      {{{"limit", "ten"}, {"offset", "-5"}}, ""},  // both reported
      {{{"limit", "1.5"}}, ""},
      {{{"sort", "epoch"}}, R"([{"loc":["query","sort"],"msg":"Input should be 'name' or 'title'","type":"enum"}])"},
      {{{"series", "RIVO QA"}}, R"([{"loc":["query","series"],"msg":"String should match pattern '^[A-Za-z0-9_]{1,64}$'","type":"string_pattern_mismatch"}])"},
      {{{"series", ""}}, ""},
      {{{"series", std::string(65, 'R')}}, ""},
      {{{"q", std::string(201, 'a')}}, R"([{"loc":["query","q"],"msg":"String should have at most 200 characters","type":"string_too_long"}])"},
      {{{"q", "a b c d e f g h i j k l m n o p q"}}, ""},  // 17 words
      {{{"q", "\xff"}}, ""},
      {{{"q", std::string(201, 'a')}, {"sort", "up"}, {"limit", "0"}}, ""},  // all three reported
  };
  // An empty expected detail means only the error count is checked.
  for (const auto& [query, detail] : cases) {
    web::Response r = call(kScrollsPath, query);
    EXPECT_EQ(r.status, 422) << r.body;
    const Json got = Json::parse(r.body)["detail"];
    if (!detail.empty()) {
      EXPECT_EQ(got, Json::parse(detail));
    }
    // One error per bad parameter: every bad value is reported, not just the first.
    EXPECT_EQ(got.size(), query.size()) << r.body;
  }
}

// Names the two instances FullText and Memory from the parameter.
INSTANTIATE_TEST_SUITE_P(BothModes, ScrollRoutes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FullText" : "Memory"; });

// An index file written before names were kept gains them on first use.
TEST(ScrollNames, AnOlderIndexFileGainsItsNames) {
  TempRoot root;
  root.write("RIVO_L025.md", "# Creation\nFenwarden");
  {
    ScrollIndex first(root.db());
    ::testing::internal::CaptureStdout();
    first.load_index_from_folder(root.scrolls());
    ::testing::internal::GetCapturedStdout();
  }
  // Dropping doc_names makes the file look like one written before names were kept.
  sql::Db(root.db()).exec("DROP TABLE doc_names;");
  ScrollIndex again(root.db());
  std::optional<ScrollText> found;
  // The lookup is made through `ScrollLookup::run`, and success means the names were rebuilt from
  // the stored documents.
  ScrollLookup::run(again, [&](ScrollLookup& l) { found = l.by_name("RIVO_L025"); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, "# Creation\nFenwarden");
}

}  // namespace
}  // namespace sg::index
