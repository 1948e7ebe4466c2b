// PUT and DELETE /scrolls/{name} through the real binary: a written scroll answers its question
// at once and stops answering once deleted, a stale ETag changes nothing, the token rules, the
// read-only replica, bad input that leaves the folder and the index as they were, racing saves,
// and a watch that finds nothing left to do after an edit.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace {

using sg::Json;
using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;
namespace fs = std::filesystem;

// The service is started with this operator token. put() and del() send it as a Bearer header, so
// their edits are authorized; tests that need other credentials call svc->request directly.
constexpr const char* kKeeperToken = "keeper-Tq7-x9";
const std::string kKeeperAuth = std::string("Authorization: Bearer ") + kKeeperToken;
const std::string kKeeperMarkdown = "Content-Type: text/markdown; charset=utf-8";
// The heading gives the title that the create response must report. The body names Orla, which the
// event check later must not find in any scroll event line. The text is 101 bytes: a 33-byte
// heading line, a blank line, and a 67-byte sentence line.
const std::string kKingfisherScroll =
    "# Who built the Kingfisher Steps\n\nThe Kingfisher Steps were built by Orla the mason, stone by stone.\n";
// The /ask body that cited() posts for every citation check in this file.
constexpr const char* kKingfisherAsk = R"({"user": "keeper", "question": "Who built the Kingfisher Steps?"})";

// There are three scrolls, one of them in the deep subfolder, so docs() starts at 3 and a name can
// live below the top of the folder.
void write_keeper_scrolls(const TempRoot& root) {
  root.write("lore-scrolls/RIVO_L001.md", "# The Lantern\n\nThe lantern of Rivoland burns by the pond.\n");
  root.write("lore-scrolls/RIVO_L002.md", "# The Ledger\n\nTravelers read the ledger by its light.\n");
  root.write("lore-scrolls/deep/RIVO_QA001.md", "# Asked\n\nWho keeps the pond? The patient keepers.\n");
}

// A body that does not parse yields a default Json, so a bad body fails the field comparisons
// instead of the parse.
Json edit_json(const HttpResult& r) { return sg::json::parse(r.body).value_or(Json()); }

// Every entry below `dir` with its content, sorted.
std::vector<std::string> edit_listing(const std::string& dir) {
  // Each line holds the entry's path relative to `dir`. A symlink adds "->target" without
  // following the link, because is_symlink is checked first. A regular file adds "=content". A
  // directory stays bare. Sorting removes the unspecified iteration order. Comparing two listings
  // therefore catches any entry that was added, removed, retargeted or rewritten, including hidden
  // ones.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      line += "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ScrollEditE2E : public ::testing::Test {
 protected:
  // LLM answers are off and the keeper token is set. `extra` is applied after the defaults, so it
  // can override them. Waiting for index.startup.ok means every test begins on a loaded index.
  void start(Service::Env extra = {}) {
    write_keeper_scrolls(root);
    Service::Env env = {{"STILLGLASS_LLM_ENABLED", "0"}, {"OPERATOR_TOKEN", kKeeperToken}};
    for (auto& [k, v] : extra) env[k] = v;
    svc = std::make_unique<Service>(root.path(), env);
    ASSERT_TRUE(svc->wait_for_line("index.startup.ok"));
  }
  // The caller's headers (such as If-Match) come first. Auth and the markdown content type are
  // always appended.
  HttpResult put(const std::string& name, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back(kKeeperAuth);
    headers.push_back(kKeeperMarkdown);
    return svc->request("PUT", "/scrolls/" + name, body, headers);
  }
  // A DELETE carries no body and no content type, only the caller's headers plus auth.
  HttpResult del(const std::string& name, std::vector<std::string> headers = {}) {
    headers.push_back(kKeeperAuth);
    return svc->request("DELETE", "/scrolls/" + name, "", headers);
  }
  // True when the answer to the Kingfisher question cites `file`.
  bool cited(const std::string& file) {
    auto r = svc->post("/ask", kKingfisherAsk);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json answer = edit_json(r);
    for (const auto& p : answer["meta"]["provenance"]) {
      const std::string label = p.get<std::string>();
      if (label.find("/" + file) != std::string::npos) return true;
    }
    return false;
  }
  // The document count that the index reports.
  long long docs() { return edit_json(svc->get("/index/stats"))["docs"].get<long long>(); }

  TempRoot root;
  std::unique_ptr<Service> svc;
};

TEST_F(ScrollEditE2E, WrittenScrollIsCitedAtOnceStaleTagChangesNothingDeletedIsGone) {
  start();
  // This is the baseline: the scroll does not exist yet, so no answer cites it.
  EXPECT_FALSE(cited("RIVO_L900.md"));

  auto created = put("RIVO_L900", kKingfisherScroll);
  // Creating a new name answers 201; a PUT over an existing scroll answers 200, as the saves below
  // show.
  ASSERT_EQ(created.status, 201) << created.body;
  const Json j = edit_json(created);
  // The title is the heading without "# ". The series is the name without its trailing digits, so
  // RIVO_L900 gives RIVO_L. The etag in the body equals the response header.
  EXPECT_EQ(j, (Json{{"name", "RIVO_L900"}, {"title", "Who built the Kingfisher Steps"},
                     {"series", "RIVO_L"}, {"etag", created.header("etag").value_or("?")}}));
  EXPECT_EQ(svc->get("/scrolls/RIVO_L900").header("etag"), created.header("etag"));
  EXPECT_TRUE(cited("RIVO_L900.md"));  // no wait: indexed before the answer

  // A save from a page that read an older version.
  const std::string path = root / "lore-scrolls/RIVO_L900.md";
  // This save uses the current tag and succeeds, which makes j's etag stale from here on.
  auto fresh = put("RIVO_L900", kKingfisherScroll + "More.\n", {"If-Match: " + j["etag"].get<std::string>()});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // The snapshot is taken after the good save, so the stale save must leave every file exactly as
  // it is now.
  const auto before = edit_listing(root / "lore-scrolls");
  auto stale = put("RIVO_L900", "# Vandal\n", {"If-Match: " + j["etag"].get<std::string>()});
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(edit_listing(root / "lore-scrolls"), before);
  auto now = svc->get("/scrolls/RIVO_L900");
  EXPECT_EQ(now.body, kKingfisherScroll + "More.\n");
  EXPECT_EQ(now.header("etag"), fresh.header("etag"));
  // A stale tag also blocks a delete, and the file stays.
  EXPECT_EQ(del("RIVO_L900", {"If-Match: " + j["etag"].get<std::string>()}).status, 412);
  EXPECT_TRUE(fs::exists(path));

  // Only the tag returned by the latest save can delete the scroll.
  auto gone = del("RIVO_L900", {"If-Match: " + fresh.header("etag").value_or("")});
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(cited("RIVO_L900.md"));
  EXPECT_EQ(svc->get("/scrolls/RIVO_L900").status, 404);
  // Without If-Match, deleting a name that no longer exists answers 404.
  EXPECT_EQ(del("RIVO_L900").status, 404);

  // The events name the scroll and its size, never its text.
  EXPECT_TRUE(svc->wait_for_line(R"({"evt": "scroll.write", "name": "RIVO_L900", "size": 101})"));
  EXPECT_TRUE(svc->wait_for_line(R"({"evt": "scroll.delete", "name": "RIVO_L900", "size": 107})"));
  for (const auto& l : svc->lines()) {
    // rfind at position 0 is a prefix test, so only lines that begin a scroll event are checked
    // for the scroll's words.
    if (l.rfind(R"({"evt": "scroll.)", 0) != 0) continue;
    EXPECT_EQ(l.find("Orla"), std::string::npos) << l;
  }
}

TEST_F(ScrollEditE2E, ReplacesTheScrollWhereItLies) {
  start();
  // RIVO_QA001 exists only under deep, so the PUT overwrites it there and answers 200 rather than
  // creating a new file at the top.
  auto r = put("RIVO_QA001", "# Asked again\n\nWho keeps the pond now?\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(edit_json(r)["series"], "RIVO_QA");
  // The old text is kept next to the scroll as the hidden .RIVO_QA001.prev.
  EXPECT_EQ(edit_listing(root / "lore-scrolls/deep"),
            (std::vector<std::string>{".RIVO_QA001.prev=# Asked\n\nWho keeps the pond? The patient keepers.\n",
                                      "RIVO_QA001.md=# Asked again\n\nWho keeps the pond now?\n"}));
  EXPECT_FALSE(fs::exists(root / "lore-scrolls/RIVO_QA001.md"));
  // The replacement did not add a document: three scrolls, three docs.
  EXPECT_EQ(docs(), 3);
}

TEST_F(ScrollEditE2E, BadInputIsRefusedWithTheFolderAndIndexUnharmed) {
  start();
  // The link is made before its target exists and then points at a file outside the scroll folder.
  fs::create_symlink(root / "outside.md", root / "lore-scrolls/RIVO_L050.md");
  root.write("outside.md", "# Outside\n");
  const auto before = edit_listing(root / "lore-scrolls");
  const long long docs_before = docs();
  const std::string ok = "# Fine\n\nbody\n";
  const struct {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
  } cases[] = {
      {"..%2FRIVO_L001", ok, kKeeperMarkdown, 404},  // a decoded "/" is no route
      {"..", ok, kKeeperMarkdown, 422},
      {"sub%2FRIVO_L001", ok, kKeeperMarkdown, 404},  // a decoded "/" is no route
      {"a%5Cb", ok, kKeeperMarkdown, 422},
      {"a%00b", ok, kKeeperMarkdown, 422},
      {"RIVO.L3", ok, kKeeperMarkdown, 422},
      {std::string(300, 'a'), ok, kKeeperMarkdown, 422},
      {"RIVO_L003", "# Big\n" + std::string(2 << 20, 'x'), kKeeperMarkdown, 413},
      {"RIVO_L003", "# Bad \xc3\x28 bytes\n", kKeeperMarkdown, 422},
      {"RIVO_L003", "\n   \n", kKeeperMarkdown, 422},
      {"RIVO_L003", ok, "Content-Type: application/json", 415},
      {"RIVO_L050", ok, kKeeperMarkdown, 409},  // a planted link
  };
  for (const auto& c : cases) {
    auto r = svc->request("PUT", "/scrolls/" + c.name, c.body, {kKeeperAuth, c.content_type});
    // The name is cut to 20 characters so the 300-character case keeps the message short.
    EXPECT_EQ(r.status, c.status) << c.name.substr(0, 20) << " " << r.body;
    // The server itself refuses an oversized body, in plain text, before any handler runs.
    if (c.status != 413) {
      EXPECT_TRUE(edit_json(r).contains("detail")) << r.body;
    }
  }
  // Deleting through the planted link is refused in the same way as writing through it.
  EXPECT_EQ(svc->request("DELETE", "/scrolls/RIVO_L050", "", {kKeeperAuth}).status, 409);
  EXPECT_EQ(edit_listing(root / "lore-scrolls"), before);
  EXPECT_EQ(docs(), docs_before);
  // The file the link points at is unchanged.
  std::ifstream in(root / "outside.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Outside\n");
}

TEST_F(ScrollEditE2E, OfTwoSavesWithOneTagOneWinsWhole) {
  start();
  // Both saves claim the same starting version of RIVO_L001.
  const std::string tag = svc->get("/scrolls/RIVO_L001").header("etag").value_or("");
  const std::string a = "# Version A\n" + std::string(400000, 'a') + "\n";
  const std::string b = "# Version B\n" + std::string(400000, 'b') + "\n";
  HttpResult ra, rb;
  std::thread ta([&] { ra = put("RIVO_L001", a, {"If-Match: " + tag}); });
  std::thread tb([&] { rb = put("RIVO_L001", b, {"If-Match: " + tag}); });
  ta.join();
  tb.join();
  std::vector<int> statuses = {ra.status, rb.status};
  // Sorting makes the check independent of which thread won.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 412}));
  std::ifstream in(root / "lore-scrolls/RIVO_L001.md", std::ios::binary);
  const std::string now(std::istreambuf_iterator<char>(in), {});
  // The file is one whole version, never a mix of the two.
  EXPECT_TRUE(now == a || now == b);
  // The served text matches the file on disk.
  EXPECT_EQ(svc->get("/scrolls/RIVO_L001").body, now);
}

TEST_F(ScrollEditE2E, TokenRulesAndReadOnlyReplicas) {
  start();
  // With a token set: it must be given, and right.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{kKeeperMarkdown}, {kKeeperMarkdown, "Authorization: Bearer wrong"}}) {
    EXPECT_EQ(svc->request("PUT", "/scrolls/RIVO_L004", "# Four\n", headers).status, 401);
    // Skipping the first header drops the content type, so DELETE sends nothing in the first round
    // and only the wrong token in the second.
    EXPECT_EQ(svc->request("DELETE", "/scrolls/RIVO_L001", "", {headers.begin() + 1, headers.end()}).status, 401);
  }
  // The refused PUTs created nothing.
  EXPECT_FALSE(fs::exists(root / "lore-scrolls/RIVO_L004.md"));
  EXPECT_EQ(put("RIVO_L004", "# Four\n").status, 201);
  svc->stop();

  // Without a token the routes are closed.
  svc = std::make_unique<Service>(root.path(), Service::Env{{"STILLGLASS_LLM_ENABLED", "0"}, {"DISABLE_STARTUP_INDEX", "1"}});
  for (const char* method : {"PUT", "DELETE"}) {
    auto r = svc->request(method, "/scrolls/RIVO_L004", "# Four again\n", {kKeeperMarkdown});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, R"({"detail":"Set OPERATOR_TOKEN to use this route"})");
  }
  svc->stop();

  // A replica that follows its folder from upstream writes nothing.
  svc = std::make_unique<Service>(root.path(), Service::Env{{"STILLGLASS_LLM_ENABLED", "0"},
                                                            {"OPERATOR_TOKEN", kKeeperToken},
                                                            {"KEEPER_WRITES", "off"}});
  ASSERT_TRUE(svc->wait_for_line("index.startup.ok"));
  for (const char* method : {"PUT", "DELETE"}) {
    auto r = svc->request(method, "/scrolls/RIVO_L004", "# Four again\n", {kKeeperAuth, kKeeperMarkdown});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_NE(edit_json(r)["detail"].get<std::string>().find("KEEPER_WRITES=off"), std::string::npos);
  }
  // RIVO_L004 still holds what the authorized PUT wrote before the restarts.
  EXPECT_EQ(svc->get("/scrolls/RIVO_L004").body, "# Four\n");
}

TEST_F(ScrollEditE2E, TheWatchFindsNothingLeftToDo) {
  // The watch runs while the edits go through the API.
  start({{"WATCH_SCROLLS", "1"}});
  ASSERT_EQ(put("RIVO_L900", kKingfisherScroll).status, 201);
  ASSERT_EQ(put("RIVO_L001", "# The Lantern, relit\n").status, 200);
  ASSERT_EQ(del("RIVO_L002").status, 204);
  auto pass = svc->wait_for_line(R"({"evt": "watch.load")");
  ASSERT_TRUE(pass);
  // The watch pass finds the index already matching the folder, because each edit route updated
  // the index itself.
  EXPECT_NE(pass->find(R"("updated": 0, "removed": 0)"), std::string::npos) << *pass;
}

}  // namespace
