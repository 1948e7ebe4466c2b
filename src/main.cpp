// Process entry: application root, .env, working directory, settings, then the server.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "core/settings.h"

namespace {

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// A process started without standard streams would hand those descriptor numbers to its
// first sockets, and console lines would then go to a client: park them on /dev/null.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

// Service managers often start processes with a soft limit of 1024 descriptors, far below the
// hard one; every connection needs one, so take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Handler threads and the detached index thread may still run: end without waiting on them.
  std::_Exit(status);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  ensure_standard_streams();
  raise_descriptor_limit();
  // Per-operation SQLite connections free and re-grow the heap on every ask; keeping freed
  // memory instead of trimming it back to the system halves the records' cost.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  try {
    sg::AppRoot root = sg::find_app_root(executable_path(argv[0]));
    // APP_ROOT is read before .env, so a value inside .env has no effect.
    if (auto env_root = sg::env_get("APP_ROOT")) {
      root.path = env_root->empty() ? std::filesystem::current_path().string() : *env_root;
    }
    sg::load_local_env((std::filesystem::path(root.path) / ".env").string());
    if (root.packaged) std::filesystem::current_path(root.path);
    sg::CoreSettings core = sg::read_core_settings(root.path);
    sg::EnhancedConfig cfg = sg::read_config();
    sg::install_settings(std::move(core), cfg);
    finish(sg::app::serve(sg::settings()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stillglass: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "stillglass: start failed\n");
  }
  finish(2);
}
