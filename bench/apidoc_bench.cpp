// What GET /openapi.json and GET /docs cost per request once published, through the request
// stack (the gzip layer included), and what publishing costs once at start-up. The route
// table is the real one, assembled in a scratch working folder.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "apidoc/apidoc_routes.h"
#include "app/app.h"
#include "http/stack.h"

namespace {

namespace fs = std::filesystem;

const sg::web::Routes& real_routes() {
  static const sg::app::Application app = [] {
    fs::path scratch = fs::temp_directory_path() / ("sg-apidoc-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    fs::current_path(scratch);
    sg::install_settings(sg::read_core_settings(scratch.string()), sg::read_config());
    return sg::app::assemble(sg::settings());
  }();
  return app.routes;
}

sg::web::Request get(const char* path, bool gzip) {
  sg::web::Request req;
  req.method = "GET";
  req.path = path;
  req.headers = {{"host", "127.0.0.1"}};
  if (gzip) req.headers.emplace_back("accept-encoding", "gzip, deflate");
  return req;
}

void BM_Publish(benchmark::State& state) {
  const auto& routes = real_routes();
  for (auto _ : state) {
    sg::apidoc::Published docs;
    sg::apidoc::publish(docs, routes, {"Stillglass V4", "/lore"});
    benchmark::DoNotOptimize(docs.page_gz.size());
  }
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond);

// arg 0: /openapi.json, 1: /docs; arg 1 of the second pair: the client accepts gzip.
void BM_Serve(benchmark::State& state) {
  const sg::web::Routes& routes = real_routes();  // the assembled app answers from its own copy
  sg::http::Stack stack(routes, {});
  auto req = get(state.range(0) == 0 ? "/openapi.json" : "/docs", state.range(1) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = stack.handle(req);
    bytes = r.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Serve)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
