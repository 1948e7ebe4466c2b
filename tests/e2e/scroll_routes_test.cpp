// GET /scrolls and GET, HEAD /scrolls/{name} through the real server: headers, HEAD without a
// body, 304 without a body, names that reach outside the folder, paging and filter refusals, and the text
// served from the index after its file is gone.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/gunzip.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::Service;
using sgtest::TempRoot;

class ScrollRoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    heron = "# The Heron\n\n" + std::string(40, '-') + "\n";
    for (int i = 0; i < 40; ++i) heron += "The heron waits by the reeds of Rivoland, line " + std::to_string(i) + ".\n";
    root.write("lore-scrolls/RIVO_L063.md", heron);
    root.write("lore-scrolls/sub/RIVO_L064.md", "# Below\n\nbelow the top\n");
    root.write("secret.md", "# Outside\n\nnot a scroll of the folder\n");
    svc = std::make_unique<Service>(root.path(), Service::Env{{"STILLGLASS_LLM_ENABLED", "0"}});
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok"));
  }

  std::string heron;
  TempRoot root;
  std::unique_ptr<Service> svc;
};

TEST_F(ScrollRoutesE2E, TextHeadAndRevalidation) {
  // Removing the file does not stop the GET; the body below must still equal the full text.
  std::filesystem::remove(root / "lore-scrolls/RIVO_L063.md");  // the index still holds it
  auto get = svc->get("/scrolls/RIVO_L063");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, heron);
  EXPECT_EQ(get.header("content-type"), "text/markdown; charset=utf-8");
  const std::string etag = get.header("etag").value_or("");
  ASSERT_FALSE(etag.empty());
  // The Last-Modified header must be present.
  ASSERT_TRUE(get.header("last-modified"));

  auto head = svc->head("/scrolls/RIVO_L063");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but reports the GET body's length.
  EXPECT_EQ(head.header("content-length"), std::to_string(heron.size()));
  EXPECT_EQ(head.header("etag"), etag);
  EXPECT_EQ(head.header("last-modified"), get.header("last-modified"));

  // A matching If-None-Match gives 304 with an empty body for both methods, and the etag is still
  // sent.
  for (const char* method : {"GET", "HEAD"}) {
    auto same = svc->request(method, "/scrolls/RIVO_L063", "", {"If-None-Match: " + etag});
    EXPECT_EQ(same.status, 304) << method;
    EXPECT_EQ(same.body, "") << method;
    EXPECT_EQ(same.header("etag"), etag) << method;
  }
  // The compressed body decompresses to the same text.
  auto zipped = svc->get("/scrolls/RIVO_L063", {"Accept-Encoding: gzip"});
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(sgtest::gunzip(zipped.body), heron);
}

TEST_F(ScrollRoutesE2E, NamesReachingOutsideOrBelowAnswer404) {
  // The targets cover encoded and plain slashes, dot-dot, the subfolder path, the .md suffix, an
  // empty name, NUL, and a file outside the folder. None of them may reveal the outside text.
  for (const char* target : {"/scrolls/..%2Fsecret", "/scrolls/../secret", "/scrolls/sub%2FRIVO_L064",
                             "/scrolls/sub/RIVO_L064", "/scrolls/%2E%2E", "/scrolls/..", "/scrolls/secret",
                             "/scrolls/RIVO_L064.md", "/scrolls/", "/scrolls/%00"}) {
    auto r = svc->get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("Outside"), std::string::npos) << target;
  }
  // A 404 has a JSON detail.
  EXPECT_EQ(svc->get("/scrolls/..").body, R"({"detail":"Scroll not found"})");
  // The scroll in sub is served by its bare name, but not by a path.
  EXPECT_EQ(svc->get("/scrolls/RIVO_L064").status, 200);
  // The name route refuses POST.
  EXPECT_EQ(svc->request("POST", "/scrolls/RIVO_L064").status, 405);
}

TEST_F(ScrollRoutesE2E, ListPagesAndRefusals) {
  auto all = svc->get("/scrolls");
  ASSERT_EQ(all.status, 200);
  // The default listing is in name order, and each entry has a null epoch.
  EXPECT_EQ(all.body, R"([{"name":"RIVO_L063","title":"The Heron","epoch":null},)"
                      R"({"name":"RIVO_L064","title":"Below","epoch":null}])");
  EXPECT_EQ(svc->get("/scrolls?limit=1&offset=1").body, R"([{"name":"RIVO_L064","title":"Below","epoch":null}])");
  // Both bad parameters are reported, giving two detail entries.
  auto bad = svc->get("/scrolls?limit=0&offset=x");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(sg::json::parse(bad.body).value_or(Json())["detail"].size(), 2u) << bad.body;
  // 501 is above the largest allowed limit.
  EXPECT_EQ(svc->get("/scrolls?limit=501").status, 422);

  // The filter through the query string: words percent-encoded, series and sort.
  EXPECT_EQ(svc->get("/scrolls?q=HERON%20the&sort=title").body,
            R"([{"name":"RIVO_L063","title":"The Heron","epoch":null}])");
  // A lowercase series matches RIVO_L, and title order puts "Below" first.
  EXPECT_EQ(svc->get("/scrolls?series=rivo_l&sort=title&limit=1").body,
            R"([{"name":"RIVO_L064","title":"Below","epoch":null}])");
  // A bad sort and a series containing a space are both refused at once.
  auto refused = svc->get("/scrolls?sort=date&series=a%20b");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(sg::json::parse(refused.body).value_or(Json())["detail"].size(), 2u) << refused.body;
}

// Links in the scroll folder through the start-up load, /reindex and the watch: only the one
// to a scroll inside is loaded (as that scroll); links that lead outside are never read,
// served or listed, and each load says which it passed over.
TEST(ScrollLinksE2E, LinksOutOfTheFolderAreNeverReadOrServed) {
  TempRoot root;
  // A marker that must never appear in any response or log line.
  root.write(".env", "SG_E2E_MARKER=tok-lantern-secret\n");
  root.write("outside/RIVO_L900.md", "# Outside\n\ntok-lantern-secret\n");
  root.write("lore-scrolls/RIVO_L001.md", "# Inside\n\nthe pond\n");
  namespace fs = std::filesystem;
  const auto link = [&](const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(root / rel).parent_path());
    fs::create_symlink(target, root / rel);
    return root / rel;
  };
  // These four links all end outside the folder. CHAIN.md reaches it through sub/hop.md.
  const std::vector<std::string> leaks = {
      link("lore-scrolls/LEAK_ENV.md", "../.env"), link("lore-scrolls/passwd.md", "/etc/passwd"),
      link("lore-scrolls/sub/hop.md", "../../outside/RIVO_L900.md"),
      link("lore-scrolls/CHAIN.md", "sub/hop.md")};
  // This link stays inside the folder and points at RIVO_L001. It is loaded as that scroll, so the
  // list holds RIVO_L001 once and the name RIVO_QA007 answers 404.
  link("lore-scrolls/RIVO_QA007.md", "RIVO_L001.md");
  // A directory link that leads outside the folder.
  link("lore-scrolls/away", "../outside");

  Service svc(root.path(), {{"STILLGLASS_LLM_ENABLED", "0"}, {"WATCH_SCROLLS", "1"}});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", std::chrono::seconds(30)));
  // Counts the index.skip lines whose path is exactly `path`.
  const auto skips_of = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& l : svc.lines())
      n += l.rfind(R"({"evt": "index.skip", "path": ")" + path + "\"", 0) == 0;
    return n;
  };
  const auto only_the_scroll_inside = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(svc.get("/scrolls").body, R"([{"name":"RIVO_L001","title":"Inside","epoch":null}])");
    EXPECT_EQ(svc.get("/scrolls/RIVO_L001").status, 200);
    for (const char* name : {".env", "LEAK_ENV", "passwd", "hop", "CHAIN", "RIVO_L900", "RIVO_QA007"}) {
      auto r = svc.get(std::string("/scrolls/") + name);
      EXPECT_EQ(r.status, 404) << name;
      EXPECT_EQ(r.body.find("tok-lantern"), std::string::npos) << name;
      EXPECT_EQ(r.body.find("root:"), std::string::npos) << name;
    }
  };
  only_the_scroll_inside("start-up load");
  // Each load skips each leaking link once: one skip after start-up, two after /reindex.
  for (const auto& l : leaks) EXPECT_EQ(skips_of(l), 1u) << l;

  ASSERT_EQ(svc.post("/reindex", "").status, 200);
  only_the_scroll_inside("reindex");
  for (const auto& l : leaks) EXPECT_EQ(skips_of(l), 2u) << l;

  // A link made after start-up is met by the watch.
  const std::string late = link("lore-scrolls/LATE.md", "../.env");
  ASSERT_TRUE(svc.wait_for_line(R"({"evt": "index.skip", "path": ")" + late + "\""));
  ASSERT_TRUE(svc.wait_for_line(R"({"evt": "watch.load")"));
  only_the_scroll_inside("watch");
  // No log line ever carries the marker.
  for (const auto& l : svc.lines()) EXPECT_EQ(l.find("tok-lantern"), std::string::npos) << l;
  EXPECT_EQ(svc.stop(), 0);
}

// A /reindex that replaces every scroll: each name is served the whole time, old text or new.
TEST(ScrollNamesE2E, ANameIsServedThroughoutAReindexThatReplacesIt) {
  TempRoot root;
  constexpr int kScrolls = 1200;  // several batches of title rows
  // Adding 10000 keeps every name the same width.
  const auto name = [](int i) { return "RIVO_L" + std::to_string(10000 + i); };
  for (int i = 0; i < kScrolls; ++i) root.write("lore-scrolls/" + name(i) + ".md", "# Old " + std::to_string(i) + "\n\nfirst\n");
  Service svc(root.path(), {{"STILLGLASS_LLM_ENABLED", "0"}});
  ASSERT_TRUE(svc.wait_for_line("index.startup.ok", std::chrono::seconds(60)));
  // The texts change only after the first index, so /reindex replaces every one of them.
  for (int i = 0; i < kScrolls; ++i) root.write("lore-scrolls/" + name(i) + ".md", "# New " + std::to_string(i) + "\n\nsecond\n");

  ASSERT_EQ(svc.post("/reindex?background=true", "").status, 200);
  int asked = 0;
  std::vector<std::string> missing;
  // The loop polls while the background reindex runs. If the reindex finishes before the first
  // poll, `asked` stays 0 and the check below fails.
  while (svc.get("/reindex/status").body.find("\"indexing\":true") != std::string::npos) {
    // Each round starts at asked % 7 and steps by 97, sampling about 13 names spread over all
    // 1200.
    for (int i = asked % 7; i < kScrolls; i += 97) {
      if (svc.get("/scrolls/" + name(i)).status != 200) missing.push_back(name(i));
    }
    ++asked;
  }
  EXPECT_GT(asked, 0);
  // gtest builds this message only when the check fails, so front() is only reached when `missing`
  // has an entry.
  EXPECT_TRUE(missing.empty()) << missing.size() << " misses, first " << missing.front();
  // Once the reindex ends, the last name serves its new text.
  EXPECT_EQ(svc.get("/scrolls/" + name(kScrolls - 1)).body, "# New " + std::to_string(kScrolls - 1) + "\n\nsecond\n");
}

}  // namespace
