// The HTTP spine end to end: the real binary on a loopback port with a temporary root.

#include <gtest/gtest.h>

#include "support/gunzip.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/service_fixture.h"
#include "util/json.h"

namespace {

using sgtest::HttpResult;
using sgtest::Service;
using sgtest::TempRoot;

// The exact body of web/index.html; the tests compare it against /web/index.html, /web/ and the
// /lore-prefixed path.
constexpr const char* kIndexHtml = "<!doctype html><title>index</title>";

using sgtest::gunzip;

// A root with a small web folder, a large page, a sub-folder index and a secret beside it.
void fill_root(const TempRoot& root) {
  root.mkdir("lore-scrolls");  // a start with every folder in place warns about nothing
  root.write("web/index.html", kIndexHtml);
  root.write("web/health.html", "<title>health</title>");
  // 1024 and 1023 bytes sit on either side of the compression threshold:
  // GzipFromOneKilobyteAndOnlyWhenAccepted expects gzip for big.txt and a plain body for
  // almost.txt.
  root.write("web/big.txt", std::string(1024, 'x'));
  root.write("web/almost.txt", std::string(1023, 'y'));
  root.write("web/docs/index.html", "<p>docs</p>");
  // secret.txt lies outside web/, and leak.txt is a symlink inside web/ pointing at it, so
  // TraversalIsRefused can ask for the secret both by path tricks and through the link.
  root.write("secret.txt", "top secret");
  std::filesystem::create_symlink(root / "secret.txt", root / "web/leak.txt");
}

// DISABLE_STARTUP_INDEX=1 makes the service log "index.startup.skipped" instead of loading at
// start, which the lifecycle test looks for.
Service::Env quiet() { return {{"DISABLE_STARTUP_INDEX", "1"}}; }

// Returns a connected loopback descriptor that the caller must close, or -1 when the connect
// fails.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The value of one exposition sample, or -1 when absent.
double metric_sample(const std::string& expo, const std::string& series) {
  // The leading newline and trailing space make the match a whole series name at the start of a
  // line, so "sgl_uptime_seconds" cannot match a longer name. For a line "sgl_uptime_seconds
  // 12.5", start skips the newline and the space, and the value runs to the next newline. It
  // returns -1 rather than 0 when the series is absent, so a test can tell "no series" from
  // "zero".
  size_t pos = expo.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  size_t start = pos + series.size() + 2;
  return std::stod(expo.substr(start, expo.find('\n', start) - start));
}

// One service and root are shared by every SpineTest case, started once for the whole suite.
// Counters therefore carry over between tests, which is why the metrics test reads its baselines
// first.
class SpineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot();
    fill_root(*root_);
    svc_ = new Service(root_->path(), quiet());
  }
  static void TearDownTestSuite() {
    // The service goes first: its destructor kills the process and joins the reader threads before
    // the root folder it serves is removed.
    delete svc_;
    delete root_;
  }
  static TempRoot* root_;
  static Service* svc_;
};
TempRoot* SpineTest::root_ = nullptr;
Service* SpineTest::svc_ = nullptr;

// "/" and "/health.html" answer 307 toward files under /web; /health answers a fixed JSON body
// that includes the version string.
TEST_F(SpineTest, RedirectsAndHealth) {
  HttpResult home = svc_->get("/");
  EXPECT_EQ(home.status, 307);
  EXPECT_EQ(home.header("location"), "/web/index.html");
  HttpResult page = svc_->get("/health.html");
  EXPECT_EQ(page.status, 307);
  EXPECT_EQ(page.header("location"), "/web/health.html");

  HttpResult health = svc_->get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, R"({"ok":true,"version":"v4"})");
}

// A folder path with a trailing slash serves its index.html, and the same path without the slash
// redirects to the slashed form. HEAD reports the full length with an empty body; http_request
// does no content-length trimming for HEAD.
TEST_F(SpineTest, WebFilesFolderIndexHeadAndMissing) {
  HttpResult file = svc_->get("/web/index.html");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(file.body, kIndexHtml);

  EXPECT_EQ(svc_->get("/web/").body, kIndexHtml);
  EXPECT_EQ(svc_->get("/web/docs/").body, "<p>docs</p>");
  HttpResult folder = svc_->get("/web/docs");
  EXPECT_EQ(folder.status, 307);
  EXPECT_EQ(folder.header("location"), "/web/docs/");

  HttpResult head = svc_->head("/web/big.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1024");
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(head.body.empty());

  HttpResult missing = svc_->get("/web/nothing.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
}

TEST_F(SpineTest, TraversalIsRefused) {
  // The attempts use a plain "..", a percent-encoded dot-dot in lower and upper case, an encoded
  // slash, the symlink out of web/, and an encoded NUL byte. Each must answer 404 and never carry
  // the secret's text.
  const char* attempts[] = {"/web/../secret.txt", "/web/%2e%2e/secret.txt", "/web/%2E%2E%2Fsecret.txt",
                            "/web/docs/..%2f..%2fsecret.txt", "/web/leak.txt", "/web/%00index.html"};
  for (const char* target : attempts) {
    HttpResult r = svc_->get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
}

// Compression needs both gzip among the accepted codings and a body of at least 1024 bytes.
// Content-Length then counts the compressed bytes, and a client accepting only br gets the plain
// body.
TEST_F(SpineTest, GzipFromOneKilobyteAndOnlyWhenAccepted) {
  HttpResult big = svc_->get("/web/big.txt", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(big.header("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(big.body), std::string(1024, 'x'));
  EXPECT_EQ(big.header("content-length"), std::to_string(big.body.size()));

  HttpResult plain = svc_->get("/web/big.txt");
  EXPECT_FALSE(plain.header("content-encoding").has_value());
  EXPECT_EQ(plain.body, std::string(1024, 'x'));

  HttpResult brotli_only = svc_->get("/web/big.txt", {"Accept-Encoding: br"});
  EXPECT_FALSE(brotli_only.header("content-encoding").has_value());

  HttpResult small = svc_->get("/web/almost.txt", {"Accept-Encoding: gzip"});
  EXPECT_FALSE(small.header("content-encoding").has_value());
  EXPECT_EQ(small.body.size(), 1023u);
}

TEST_F(SpineTest, NotFoundMethodNotAllowedAndBodyLimit) {
  HttpResult nf = svc_->get("/no/such/route");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.header("content-type"), "application/json");
  EXPECT_EQ(nf.body, R"({"detail":"Not Found"})");

  HttpResult na = svc_->post("/health", "{}");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, R"({"detail":"Method Not Allowed"})");
  // The Allow header lists the methods the route does take: GET for /health, and GET and HEAD for
  // static files.
  EXPECT_EQ(na.header("allow"), "GET");

  HttpResult web_post = svc_->post("/web/index.html", "{}");
  EXPECT_EQ(web_post.status, 405);
  EXPECT_EQ(web_post.header("allow"), "GET, HEAD");

  // One byte over 1 MiB draws 413. http_request stops sending when the server closes early and
  // still reads the answer.
  HttpResult huge = svc_->post("/health", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(huge.status, 413);

  HttpResult huge_header = svc_->get("/health", {"X-Filler: " + std::string(20000, 'h')});
  EXPECT_EQ(huge_header.status, 431);

  // No CORS headers and any Host when neither list is configured.
  HttpResult any_host = svc_->request("GET", "/health", "", {"Host: whatever.example", "Origin: https://x.example"},
                                      /*add_host=*/false);
  EXPECT_EQ(any_host.status, 200);
  EXPECT_FALSE(any_host.header("access-control-allow-origin").has_value());
}

TEST_F(SpineTest, InvalidAskBodiesAnswer422) {
  // Validation errors keep a fixed shape with loc, msg and type. For the truncated body, loc 13 is
  // the length of the 13 characters sent, `{"question": `, where decoding ran out of input.
  HttpResult probe = svc_->post("/ask", R"({"question": 5})");
  EXPECT_EQ(probe.status, 422);
  EXPECT_EQ(probe.body,
            R"({"detail":[{"loc":["body","question"],"msg":"Input should be a valid string","type":"string_type"}]})");
  HttpResult broken = svc_->post("/ask", "{\"question\": ");
  EXPECT_EQ(broken.status, 422);
  EXPECT_EQ(broken.body, R"({"detail":[{"loc":["body",13],"msg":"JSON decode error","type":"json_invalid"}]})");
}

// Both requests go out in one send. The first has no Connection header and so keeps the connection
// open; the second asks for close, so the recv loop ends at end of stream. Two status lines prove
// both were answered on one connection.
TEST_F(SpineTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(svc_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string two = "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t first = raw.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(raw.find("HTTP/1.1 200", first + 1), std::string::npos) << raw;
}

TEST_F(SpineTest, MetricsBeforeAndAfterTrackedRequests) {
  HttpResult first = svc_->get("/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(first.body.find("# TYPE sgl_requests_total counter"), std::string::npos);
  EXPECT_EQ(metric_sample(first.body, "sgl_llm_fallbacks_total"), 0.0);
  EXPECT_EQ(first.body.find("sgl_module_health{"), std::string::npos);
  // The scrape being rendered is itself in flight, so its own inflight gauge reads at least 1.
  EXPECT_GE(metric_sample(first.body, "sgl_inflight_requests{route=\"metrics\"}"), 1.0);

  // std::max turns an absent series (-1) into a zero baseline, since the suite's shared service
  // may or may not have served these routes yet.
  double health_before = std::max(0.0, metric_sample(first.body, "sgl_requests_total{route=\"health\"}"));
  double metrics_before = std::max(0.0, metric_sample(first.body, "sgl_requests_total{route=\"metrics\"}"));
  ASSERT_EQ(svc_->get("/health").status, 200);
  ASSERT_EQ(svc_->get("/health").status, 200);
  HttpResult second = svc_->get("/metrics");
  EXPECT_EQ(metric_sample(second.body, "sgl_requests_total{route=\"health\"}"), health_before + 2);
  // The metrics count rises by only 1 across two scrapes: a scrape's own request shows up only in
  // the next scrape.
  EXPECT_EQ(metric_sample(second.body, "sgl_requests_total{route=\"metrics\"}"), metrics_before + 1);
  EXPECT_EQ(metric_sample(second.body, "sgl_inflight_requests{route=\"health\"}"), 0.0);
  // A route that never failed has no failures series at all, so metric_sample answers -1.
  EXPECT_EQ(metric_sample(second.body, "sgl_failures_total{route=\"health\"}"), -1);
  EXPECT_GT(metric_sample(second.body, "sgl_uptime_seconds"), metric_sample(first.body, "sgl_uptime_seconds"));
  // The untracked routes leave no series of their own.
  svc_->get("/");
  EXPECT_EQ(svc_->get("/metrics").body.find("route=\"/\""), std::string::npos);
}

// Checks the console output order after start: the mount line first, the safeguards line second to
// last, and the listening event last. After a SIGTERM stop the exit code is 0 and the close event
// appears. stderr stays empty throughout.
TEST(SpineLifecycleTest, ConsoleLinesEventFormatAndCleanStop) {
  TempRoot root;
  fill_root(root);
  Service svc(root.path(), quiet());
  auto lines = svc.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "🌐 Mounted /web -> " + root.path() + "/web");
  EXPECT_EQ(lines[lines.size() - 2], "[SAFEGUARDS] Circuit breakers/filters ACTIVE");
  // Listening comes last and names the port bound for PORT=0.
  EXPECT_EQ(lines.back(),
            R"({"evt": "server.listening", "host": "127.0.0.1", "port": )" + std::to_string(svc.port()) + "}");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"evt": "index.startup.skipped"})"), lines.end());
  EXPECT_EQ(svc.stop(), 0);
  lines = svc.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"evt": "retriever.close.ok"})"), lines.end());
  // Every event line is one JSON object whose first key is evt.
  for (const auto& l : lines) {
    if (l.empty() || l[0] != '{') continue;
    auto j = sg::json::parse(l);
    ASSERT_TRUE(j && j->is_object()) << l;
    EXPECT_EQ(j->begin().key(), "evt") << l;
    // Re-dumping the parsed line must reproduce it byte for byte, so the service writes events
    // with the same key order and separators as sg::json::dump.
    EXPECT_EQ(sg::json::dump(*j), l);  // the service's own separators
  }
  EXPECT_EQ(svc.stderr_text(), "");
}

// Without a web folder the start still succeeds: the mount is skipped with a warning, "/" still
// redirects, and the file route answers 404.
TEST(SpineLifecycleTest, MissingWebFolderOnlyDropsTheMount) {
  TempRoot root;
  Service svc(root.path(), quiet());
  EXPECT_TRUE(svc.wait_for_line("⚠️  Skipping web mount; directory not found: " + root.path() + "/web"));
  EXPECT_EQ(svc.get("/").header("location"), "/web/index.html");
  EXPECT_EQ(svc.get("/web/index.html").status, 404);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(SpineLifecycleTest, CorsAndTrustedHostsWhenConfigured) {
  TempRoot root;
  fill_root(root);
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                            {"CORS_ORIGINS", " https://app.example , https://two.example"},
                            {"ALLOWED_HOSTS", "127.0.0.1,good.example"}});
  HttpResult allowed = svc.get("/health", {"Origin: https://app.example"});
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(allowed.header("access-control-allow-credentials"), "true");
  // An unlisted origin is still served, only without CORS headers.
  HttpResult other = svc.get("/health", {"Origin: https://evil.example"});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header("access-control-allow-origin").has_value());

  // A preflight from a listed origin echoes the requested headers back in
  // access-control-allow-headers.
  HttpResult pre = svc.request("OPTIONS", "/health", "",
                               {"Origin: https://two.example", "Access-Control-Request-Method: GET",
                                "Access-Control-Request-Headers: x-api-key"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://two.example");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "x-api-key");

  // A Host outside ALLOWED_HOSTS gets a plain-text 400 with no CORS headers. A listed host with a
  // port, good.example:80, is accepted.
  HttpResult bad_host = svc.request("GET", "/health", "", {"Host: evil.example", "Origin: https://app.example"},
                                    /*add_host=*/false);
  EXPECT_EQ(bad_host.status, 400);
  EXPECT_EQ(bad_host.body, "Invalid host header");
  EXPECT_FALSE(bad_host.header("access-control-allow-origin").has_value());
  EXPECT_EQ(svc.request("GET", "/health", "", {"Host: good.example:80"}, false).status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(SpineLifecycleTest, RootPathPrefixIsAccepted) {
  TempRoot root;
  fill_root(root);
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"}, {"ROOT_PATH", "/lore"}});
  EXPECT_EQ(svc.get("/lore/health").status, 200);
  EXPECT_EQ(svc.get("/lore/web/index.html").body, kIndexHtml);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(SpineLifecycleTest, BadSettingStopsTheStartWithOneLine) {
  TempRoot root;
  // The shell is used rather than Service because the constructor only throws on an early exit;
  // this way the exit code and stderr land in files. The trailing echo makes std::system itself
  // return 0.
  std::string cmd = "cd " + root.path() + " && APP_ROOT=" + root.path() + " PORT=notaport " + STILLGLASS_BIN +
                    " >out.txt 2>err.txt; echo $? > rc.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream rc(root / "rc.txt"), err(root / "err.txt");
  int code = -1;
  rc >> code;
  std::stringstream es;
  es << err.rdbuf();
  // A bad setting ends the start with exit code 2 and exactly one stderr line, prefixed
  // "stillglass: " and naming the setting.
  EXPECT_EQ(code, 2);
  std::string text = es.str();
  EXPECT_EQ(text.rfind("stillglass: ", 0), 0u) << text;
  EXPECT_NE(text.find("PORT"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(SpineLifecycleTest, MultiprocessMetricsMergeAcrossProcesses) {
  TempRoot root;
  fill_root(root);
  std::string dir = root.mkdir("prom");
  // Both processes write their metrics into the same PROMETHEUS_MULTIPROC_DIR, and each exposition
  // merges all files there, labelling uptime per pid.
  Service::Env env = {{"DISABLE_STARTUP_INDEX", "1"}, {"PROMETHEUS_MULTIPROC_DIR", dir}};
  Service a(root.path(), env);
  Service b(root.path(), env);
  // The fixture's own start-up polls also hit /health; count from what A shows now.
  a.get("/health");
  b.get("/health");
  b.get("/health");
  auto total = [&](const std::string& expo) { return metric_sample(expo, "sgl_requests_total{route=\"health\"}"); };
  auto own = [&](const std::string& expo, pid_t pid) {
    return expo.find("sgl_uptime_seconds{pid=\"" + std::to_string(pid) + "\"}") != std::string::npos;
  };
  // B's file catches up within its flush interval; poll A's view until it includes B.
  std::string expo;
  double seen_a = -1, seen_b = -1;
  // Polls up to 200 times at 50 ms intervals, until both processes report the same health total
  // and A's exposition includes B's uptime series.
  for (int i = 0; i < 200; ++i) {
    expo = a.get("/metrics").body;
    std::string bexpo = b.get("/metrics").body;
    seen_a = total(expo);
    seen_b = total(bexpo);
    if (seen_a == seen_b && own(expo, b.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_TRUE(own(expo, a.pid())) << expo;
  EXPECT_TRUE(own(expo, b.pid())) << expo;
  // The explicit gets alone make 3, and each constructor returned only after one successful
  // /health of its own.
  EXPECT_GE(seen_a, 4.0);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST(SpineLifecycleTest, InFlightRequestFinishesDuringStop) {
  TempRoot root;
  fill_root(root);
  // Large enough that the answer is still being written when the stop comes.
  constexpr size_t kSize = 8 << 20;
  root.write("web/large.bin", std::string(kSize, 'z'));
  Service svc(root.path(), quiet());
  int fd = connect_to(svc.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /web/large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The status line has arrived: the request is in flight.
  std::string raw;
  char buf[65536];
  while (raw.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    raw.append(buf, static_cast<size_t>(n));
  }
  // The reader drains the rest of the body while stop() waits. The main thread stops touching buf
  // and raw before the thread starts, and only reads them again after join.
  std::thread reader([&] {
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  });
  int code = svc.stop();
  reader.join();
  ::close(fd);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Every byte after the header block must arrive: a graceful stop finishes the in-flight answer
  // instead of cutting it.
  EXPECT_EQ(raw.size() - (raw.find("\r\n\r\n") + 4), kSize);
}

// Bytes a peer sends until it closes; `closed` tells whether it closed (rather than went quiet).
std::string raw_exchange(unsigned short port, const std::string& bytes, bool& closed) {
  // closed is set only when recv returns 0 or an error; a 20 s silence ends the loop with closed
  // still false. The result of send is ignored, so a peer that refuses early is still read.
  closed = false;
  int fd = connect_to(port);
  if (fd < 0) return "";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search advances by one character, so overlapping matches are each counted.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Each case appends a second request after malformed framing. A server that misread the body
// boundary would answer that request too, so exactly one "HTTP/1.1 " status line followed by a
// close is required. The overflowing size has 17 hex digits, more than 64 bits can hold. The chunk
// size "f" is 15, the exact length of `{"question": 5}`, which therefore parses and then fails
// validation with 422.
TEST_F(SpineTest, MessageFramingIsStrict) {
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";  // smuggled when framing is lax
  const std::string post = "POST /ask HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool closes;  // the connection ends after the answer
  };
  const Case cases[] = {
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n" + next, 400, true},
      {"gzip with length", post + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}" + next, 400, true},
      {"chunked with length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n" + next,
       400, true},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, 400, true},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + next, 400, true},
      {"chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n" + next, 400,
       true},
      {"overflowing chunk size", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n{}\r\n0\r\n\r\n" + next,
       400, true},
      {"unknown expectation", post + "Expect: 200-ok\r\nContent-Length: 2\r\n\r\n{}" + next, 417, true},
      {"over-long target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true},
      {"well-formed chunked body", post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nf\r\n{\"question\": 5}\r\n0\r\n\r\n",
       422, true},
      {"absolute-form target", "GET http://127.0.0.1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, true},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string raw = raw_exchange(svc_->port(), c.bytes, closed);
    EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << raw;
    EXPECT_EQ(count_of(raw, "HTTP/1.1 "), 1u) << c.name << ": " << raw;
    EXPECT_EQ(closed, c.closes) << c.name;
  }
  // The absolute form is routed by its path.
  bool closed = false;
  // cases[10] is the absolute-form request: it is sent again and its body checked, to show routing
  // used the path.
  std::string health = raw_exchange(svc_->port(), cases[10].bytes, closed);
  EXPECT_NE(health.find(R"({"ok":true,"version":"v4"})"), std::string::npos) << health;
}

TEST(SpineLifecycleTest, DescriptorLimitIsRaisedAndExcessConnectionsAreClosed) {
  TempRoot root;
  // The binary starts with a soft limit of 64 and a hard limit of 128. Reading /proc/<pid>/limits
  // (Linux) shows that the service raised its soft limit to the hard one.
  Service svc(root.path(), quiet(), "", std::chrono::seconds(30), Service::Limits{64, 128});
  std::ifstream limits("/proc/" + std::to_string(svc.pid()) + "/limits");
  std::string line, open_files;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) open_files = line;
  std::istringstream fields(open_files.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "128") << open_files;
  EXPECT_EQ(hard, "128") << open_files;

  // Idle connections fill the cap the service keeps below the limit, with room to spare.
  std::vector<int> idle;
  // 100 idle connections reach the service's connection cap below 128. The next connection is
  // closed without a single byte of response.
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(svc.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  bool closed = false;
  std::string refused = raw_exchange(svc.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused, "");
  for (int fd : idle) ::close(fd);
  int status = 0;
  // After the idle sockets close, the service may need a moment to notice; retry /health up to 200
  // times at 50 ms intervals.
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = svc.get("/health").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
