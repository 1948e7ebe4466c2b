/*
 * Checks the static-file handler mounted at "/web" over a temporary folder. The folder holds
 * files, a nested index, an empty subfolder, and symlinks that point both inside and outside it.
 * The fixture builds the tree once per case and rebuilds the handler for it. The cases cover
 * content types and folder indexes, refusal of anything that resolves outside the folder,
 * trailing-slash redirects, ETag revalidation and a custom 404 page.
 */
#include "http/static_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace sg::http {
namespace {

namespace fs = std::filesystem;

// `secret.txt` sits beside `web/`, not in it. `leak.txt` links to it, `up` links to the parent of
// `web`, and `alias.js` links to a file inside `web`. The checks can then tell links that stay
// inside the folder from links that leave it. The pid and a random number keep parallel runs from
// sharing a folder.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("sg-static-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(base_ / "web" / "sub");
    fs::create_directories(base_ / "web" / "empty");
    write("web/index.html", "<h1>index</h1>");
    write("web/sub/index.html", "<h1>sub</h1>");
    write("web/app.js", "let x = 1;");
    write("web/style.css", "body{}");
    write("web/data.bin", "\x01\x02");
    write("secret.txt", "top secret");
    fs::create_symlink(base_ / "secret.txt", base_ / "web" / "leak.txt");
    fs::create_symlink(base_, base_ / "web" / "up");
    fs::create_symlink(base_ / "web" / "app.js", base_ / "web" / "alias.js");  // inside: allowed
    handler_ = static_files((base_ / "web").string(), "/web");
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const std::string& rel, const std::string& body) {
    std::ofstream f(base_ / rel, std::ios::binary);
    f << body;
  }

  // The request has no headers, so no conditional or encoding logic is triggered unless a case
  // builds its own request.
  web::Response get(const std::string& path, const std::string& root_path = "") {
    web::Request r;
    r.method = "GET";
    r.path = path;
    r.root_path = root_path;
    return handler_(r);
  }

  fs::path base_;
  web::Handler handler_;
};

// The header name is matched case-sensitively, unlike `header_of` in the stack checks.
std::optional<std::string> location(const web::Response& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Location") return v;
  }
  return std::nullopt;
}

// A folder path ending in "/" serves its `index.html`. "." segments and doubled slashes are
// normalised away. An unknown extension falls back to `application/octet-stream`. A folder without
// an index gives the JSON 404.
TEST_F(StaticFilesTest, ServesFilesAndFolderIndexesWithTheirTypes) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/web/index.html", 200, "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/web/", 200, "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/web/sub/", 200, "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/web/./sub//index.html", 200, "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/web/app.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/web/alias.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/web/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/web/data.bin", 200, "application/octet-stream", "\x01\x02"},
      {"/web/missing.html", 404, "application/json", R"({"detail":"Not Found"})"},
      {"/web/empty/", 404, "application/json", R"({"detail":"Not Found"})"},
  };
  for (const auto& c : cases) {
    web::Response r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// Each attempt must give a 404 and must not leak the secret text, whether it climbs with "..",
// goes through a symlink that leaves the folder, or uses a backslash.
TEST_F(StaticFilesTest, NothingOutsideTheFolderIsServed) {
  // The server decodes %2e%2e and %2f before the handler sees the path.
  const char* attempts[] = {"/web/../secret.txt", "/web/sub/../../secret.txt", "/web/leak.txt",
                            "/web/up/secret.txt", "/web/..", "/web/sub/..",
                            "/web/..\\secret.txt"};
  for (const char* p : attempts) {
    web::Response r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << p;
  }
  web::Request nul;
  nul.method = "GET";
  // The explicit length of 20 keeps the embedded NUL and the ".txt" after it (15 + 1 + 4 bytes). A
  // path with a NUL must be refused rather than cut short at "index.html".
  nul.path = std::string("/web/index.html\0.txt", 20);
  EXPECT_EQ(handler_(nul).status, 404);
}

// A folder requested without its trailing slash gets a 307 to the slashed form. When `root_path`
// is "/proxy", the Location carries that prefix.
TEST_F(StaticFilesTest, FolderWithoutSlashRedirectsAndNotModifiedWorks) {
  web::Response mount = get("/web");
  EXPECT_EQ(mount.status, 307);
  EXPECT_EQ(location(mount), "/web/");
  web::Response sub = get("/web/sub", "/proxy");
  EXPECT_EQ(sub.status, 307);
  EXPECT_EQ(location(sub), "/proxy/web/sub/");

  // The ETag from a first response, sent back as If-None-Match, must give a 304 with an empty
  // body.
  web::Response first = get("/web/style.css");
  std::string etag;
  for (const auto& [k, v] : first.headers) {
    if (k == "ETag") etag = v;
  }
  ASSERT_FALSE(etag.empty());
  web::Request again;
  again.method = "GET";
  again.path = "/web/style.css";
  again.headers = {{"if-none-match", etag}};
  web::Response cached = handler_(again);
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
}

// Once `web/404.html` exists, its content is served as HTML for a missing path, still with status
// 404.
TEST_F(StaticFilesTest, CustomNotFoundPageWhenPresent) {
  write("web/404.html", "<p>lost</p>");
  web::Response r = get("/web/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "<p>lost</p>");
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace sg::http
