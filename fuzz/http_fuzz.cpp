// Raw bytes through the server's own request parsing, then the whole request stack (gzip,
// trusted hosts, cross-origin handling, routing, the /web mount and query/body readers).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

#include "core/web.h"
#include "http/request_reader.h"
#include "http/stack.h"
#include "http/static_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-WEB";

// A /web folder with one page, and a secret beside it that must never be served.
std::string make_web_root() {
  fs::path root = fs::temp_directory_path() / ("sg-http-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(root / "web" / "sub");
  std::ofstream(root / "web" / "index.html") << "<p>index</p>";
  std::ofstream(root / "web" / "sub" / "a.txt") << "a";
  std::ofstream(root / "secret.txt") << kSecret;
  return (root / "web").string();
}

const sg::web::Routes& routes() {
  static const sg::web::Routes r = [] {
    sg::web::Routes r;
    r.add({"GET"}, "/health", [](const sg::web::Request&) {
      return sg::web::json_response({{"ok", true}, {"pad", std::string(2000, 'x')}});
    });
    r.add({"POST"}, "/reindex", [](const sg::web::Request& req) {
      sg::web::QueryReader q(req);
      bool bg = q.boolean("background", false);
      auto pattern = q.str("pattern");
      (void)q.integer("limit", 0);
      q.finish();
      return sg::web::json_response({{"background", bg}, {"pattern", pattern.value_or("")}});
    });
    r.add({"POST"}, "/memory/forget", [](const sg::web::Request& req) {
      sg::web::BodyReader body(req);
      auto user = body.str("user");
      bool hard = body.boolean("hard", false);
      body.finish();
      return sg::web::json_response({{"user", *user}, {"hard", hard}});
    });
    r.add({"GET", "HEAD"}, "/web", sg::http::static_files(make_web_root(), "/web"), true);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sg::http::Stack stack(
      routes(), sg::http::StackOptions{{"https://app.example.com"}, {"*.example.com", "localhost"}, 1024});
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto req = sg::http::read_request(raw, 1 << 20, 16 * 1024);
  if (!req) return 0;
  req->client_host = "127.0.0.1";
  sg::web::Response res = stack.handle(*req);
  // None of these routes fails on its own: a 500 means outside input broke a handler.
  if (res.status < 100 || res.status >= 500) std::abort();
  // The secret may only come back when the request itself carried it (a route echoing input).
  if (raw.find(kSecret) == std::string_view::npos && res.body.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
