/*
 * Serves the files of one folder through a handler that maps the request path below the mount onto
 * a canonical root. static_files resolves the root once. Each request then splits the rest of the
 * path into segments, refuses "..", resolves symbolic links and uses inside() to check that the
 * result stays under the root. serve_file repeats that check for the exact file it opens, adds
 * Last-Modified and an ETag from the file's stat, and answers 304 when If-None-Match matches. A
 * folder answers its index.html. Anything left unresolved falls back to the folder's 404.html with
 * status 404, then to a plain 404.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace sg::http {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexFile = "index.html";
constexpr const char* kNotFoundPage = "404.html";

struct TypeEntry {
  const char* ext;
  const char* type;
};
// Scanned in order by content_type_for; each extension is lowercase with its dot, so a lowered
// file suffix compares directly.
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
    {".xml", "application/xml"},             {".svg", "image/svg+xml"},
    {".png", "image/png"},                   {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
    {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},                  {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                    {".otf", "font/otf"},
    {".wasm", "application/wasm"},           {".pdf", "application/pdf"},
    {".webmanifest", "application/manifest+json"},
};

web::Response not_found() { return web::detail_response(404, "Not Found"); }

// A 307 redirect keeps the request's method; it carries no body, so no content type is sent.
web::Response redirect(std::string location) {
  web::Response r;
  r.status = 307;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// gmtime_r gives UTC, which is what the literal "GMT" suffix of the format claims.
std::string http_date(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// True when `p` is `root` or lies below it (both canonical).
bool inside(const fs::path& root, const fs::path& p) {
  // Compares whole path elements, not characters, so "/srv/web2" is not inside "/srv/web": the
  // element "web2" differs from "web".
  auto r = root.begin(), q = p.begin();
  // Only the root's elements must match; any elements of `p` left over mean it lies below the
  // root.
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  // Only a read error refuses; an empty file still yields an empty body.
  if (f.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::optional<web::Response> serve_file(const fs::path& root, const fs::path& candidate,
                                        const web::Request& req, int status) {
  std::error_code ec;
  // Resolved again because index.html or 404.html may itself be a symbolic link that leads out of
  // the root.
  fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec || !inside(root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return std::nullopt;
  char etag[64];
  // The tag is the modification time in nanoseconds, then the size, both in hex: 1 s plus 5 ns and
  // 16 bytes give "3b9aca05-10" in quotes.
  std::snprintf(etag, sizeof(etag), "\"%llx-%llx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec,
                static_cast<unsigned long long>(st.st_size));
  web::Response r;
  r.status = status;
  r.content_type = content_type_for(real.filename().string());
  r.headers.emplace_back("Last-Modified", http_date(st.st_mtim.tv_sec));
  r.headers.emplace_back("ETag", etag);
  auto inm = req.header("if-none-match");
  // Only a 200 may turn into 304, so the 404 page always sends its body. The match is exact, so a
  // list of tags or a weak tag never matches.
  if (status == 200 && inm && *inm == etag) {
    r.status = 304;
    r.content_type.clear();
    return r;
  }
  // If the file vanished after stat, nullopt lets the caller fall back to the 404 page.
  auto body = read_file(real);
  if (!body) return std::nullopt;
  r.body = std::move(*body);
  return r;
}

}  // namespace

// Only the text after the last dot counts: "a.tar.gz" looks up ".gz", which is not in the table,
// and gets application/octet-stream, as does a name without a dot. "INDEX.HTML" maps to text/html.
std::string content_type_for(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = text::ascii_lower(file_name.substr(dot));
    for (const auto& t : kTypes) {
      if (ext == t.ext) return t.type;
    }
  }
  return "application/octet-stream";
}

web::Handler static_files(const std::string& dir, std::string mount) {
  std::error_code ec;
  // Computed once, so every request compares against the same canonical root.
  fs::path root = fs::weakly_canonical(fs::absolute(dir), ec);
  return [root, mount = std::move(mount)](const web::Request& req) -> web::Response {
    // With mount "/web", the path "/web/a.css" leaves rel "/a.css". The path is expected to begin
    // with the mount.
    std::string_view rel = std::string_view(req.path).substr(mount.size());
    // "/web" alone is redirected to "/web/" under the root path, so that relative links on the
    // index page resolve.
    if (rel.empty()) return redirect(req.root_path + mount + "/");
    // A NUL byte would cut the path short once it reaches the system's C string calls.
    if (rel.find('\0') != std::string_view::npos) return not_found();
    fs::path candidate = root;
    for (const auto& seg : text::split(rel, "/")) {
      // Empty segments come from the leading slash and from doubled slashes.
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") return not_found();
      candidate /= seg;
    }
    std::error_code ec2;
    fs::path real = fs::weakly_canonical(candidate, ec2);
    // A symbolic link inside the root may still point outside it.
    if (ec2 || !inside(root, real)) return not_found();
    if (fs::is_directory(real, ec2)) {
      // A folder without its trailing slash would break the index page's relative links.
      if (rel.back() != '/') return redirect(req.root_path + req.path + "/");
      if (auto r = serve_file(root, real / kIndexFile, req, 200)) return *r;
    } else if (auto r = serve_file(root, real, req, 200)) {
      return *r;
    }
    // The folder's own 404.html, when it exists, is sent with status 404.
    if (auto r = serve_file(root, root / kNotFoundPage, req, 404)) return *r;
    return not_found();
  };
}

}  // namespace sg::http
