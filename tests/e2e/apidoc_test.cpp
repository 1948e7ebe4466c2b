// GET /openapi.json and GET /docs from the real binary: the description names the proxy
// prefix, the gzipped answer is the same document, and the page needs nothing from outside.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/service_fixture.h"
#include "support/gunzip.h"
#include "util/json.h"

namespace {

TEST(ApiDescription, ServedPlainAndGzippedWithTheProxyPrefix) {
  sgtest::TempRoot root;
  root.mkdir("web");
  sgtest::Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"ROOT_PATH", "/lore"}});

  auto plain = svc.get("/openapi.json");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type").value_or(""), "application/json");
  auto doc = sg::json::parse(plain.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["openapi"], "3.1.0");
  EXPECT_EQ((*doc)["servers"][0]["url"], "/lore");
  EXPECT_TRUE((*doc)["paths"].contains("/ask"));

  auto gz = svc.get("/openapi.json", {"Accept-Encoding: gzip"});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("content-encoding").value_or(""), "gzip");
  EXPECT_EQ(sgtest::gunzip(gz.body), plain.body);

  // Behind a proxy that keeps the prefix, the same routes answer.
  EXPECT_EQ(svc.get("/lore/openapi.json").body, plain.body);
}

TEST(ApiDescription, DocsPageIsSelfContained) {
  sgtest::TempRoot root;
  sgtest::Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}});
  auto page = svc.get("/docs");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  // The description travels inside the page.
  EXPECT_NE(page.body.find(R"("openapi":"3.1.0")"), std::string::npos);
  // No outside script, style sheet, font or image.
  static const std::regex outside(R"((src|href)\s*=\s*["']?\s*(https?:)?//|@import|url\()", std::regex::icase);
  EXPECT_FALSE(std::regex_search(page.body, outside));
}

}  // namespace
