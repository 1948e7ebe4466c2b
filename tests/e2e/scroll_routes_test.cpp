// GET /scrolls and GET, HEAD /scrolls/{name} through the real server: headers, HEAD without a
// body, 304 without a body, names that reach outside the folder, paging and filter refusals, and the text
// served from the index after its file is gone.
#include <filesystem>
#include <string>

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
  std::filesystem::remove(root / "lore-scrolls/RIVO_L063.md");  // the index still holds it
  auto get = svc->get("/scrolls/RIVO_L063");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, heron);
  EXPECT_EQ(get.header("content-type"), "text/markdown; charset=utf-8");
  const std::string etag = get.header("etag").value_or("");
  ASSERT_FALSE(etag.empty());
  ASSERT_TRUE(get.header("last-modified"));

  auto head = svc->head("/scrolls/RIVO_L063");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(heron.size()));
  EXPECT_EQ(head.header("etag"), etag);
  EXPECT_EQ(head.header("last-modified"), get.header("last-modified"));

  for (const char* method : {"GET", "HEAD"}) {
    auto same = svc->request(method, "/scrolls/RIVO_L063", "", {"If-None-Match: " + etag});
    EXPECT_EQ(same.status, 304) << method;
    EXPECT_EQ(same.body, "") << method;
    EXPECT_EQ(same.header("etag"), etag) << method;
  }
  auto zipped = svc->get("/scrolls/RIVO_L063", {"Accept-Encoding: gzip"});
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(sgtest::gunzip(zipped.body), heron);
}

TEST_F(ScrollRoutesE2E, NamesReachingOutsideOrBelowAnswer404) {
  for (const char* target : {"/scrolls/..%2Fsecret", "/scrolls/../secret", "/scrolls/sub%2FRIVO_L064",
                             "/scrolls/sub/RIVO_L064", "/scrolls/%2E%2E", "/scrolls/..", "/scrolls/secret",
                             "/scrolls/RIVO_L064.md", "/scrolls/", "/scrolls/%00"}) {
    auto r = svc->get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("Outside"), std::string::npos) << target;
  }
  EXPECT_EQ(svc->get("/scrolls/..").body, R"({"detail":"Scroll not found"})");
  EXPECT_EQ(svc->get("/scrolls/RIVO_L064").status, 200);
  EXPECT_EQ(svc->request("POST", "/scrolls/RIVO_L064").status, 405);
}

TEST_F(ScrollRoutesE2E, ListPagesAndRefusals) {
  auto all = svc->get("/scrolls");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"([{"name":"RIVO_L063","title":"The Heron","epoch":null},)"
                      R"({"name":"RIVO_L064","title":"Below","epoch":null}])");
  EXPECT_EQ(svc->get("/scrolls?limit=1&offset=1").body, R"([{"name":"RIVO_L064","title":"Below","epoch":null}])");
  auto bad = svc->get("/scrolls?limit=0&offset=x");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(sg::json::parse(bad.body).value_or(Json())["detail"].size(), 2u) << bad.body;
  EXPECT_EQ(svc->get("/scrolls?limit=501").status, 422);

  // The filter through the query string: words percent-encoded, series and sort.
  EXPECT_EQ(svc->get("/scrolls?q=HERON%20the&sort=title").body,
            R"([{"name":"RIVO_L063","title":"The Heron","epoch":null}])");
  EXPECT_EQ(svc->get("/scrolls?series=rivo_l&sort=title&limit=1").body,
            R"([{"name":"RIVO_L064","title":"Below","epoch":null}])");
  auto refused = svc->get("/scrolls?sort=date&series=a%20b");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(sg::json::parse(refused.body).value_or(Json())["detail"].size(), 2u) << refused.body;
}

}  // namespace
