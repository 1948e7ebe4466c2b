// Shared by the benchmarks that need a generated scroll corpus (bench/gen_corpus):
//   SG_BENCH_SCROLLS  number of scrolls (default 20000)
//   SG_BENCH_CORPUS   corpus folder (default /tmp/sg-bench-corpus-<N>/lore-scrolls, generated
//                     when missing; the folder name is part of every document id, as in use)
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace sgbench {

namespace fs = std::filesystem;

inline long long scroll_count() {
  const char* n = std::getenv("SG_BENCH_SCROLLS");
  return n ? std::atoll(n) : 20000;
}

// A scratch folder of this process, named after the benchmark.
inline fs::path work_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("sg-bench-" + name + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// The corpus folder, generated once; a ".complete" marker tells a finished generation.
inline const std::string& corpus() {
  static const std::string dir = [] {
    const char* env = std::getenv("SG_BENCH_CORPUS");
    std::string d = env ? env
                        : "/tmp/sg-bench-corpus-" + std::to_string(scroll_count()) + "/lore-scrolls";
    if (!fs::exists(fs::path(d) / ".complete")) {
      fs::remove_all(d);
      const fs::path gen = fs::path(__FILE__).parent_path() / "gen_corpus";
      const std::string cmd =
          "python3 '" + gen.string() + "' " + std::to_string(scroll_count()) + " '" + d + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::cerr << "corpus generation failed: " << cmd << "\n";
        std::exit(1);
      }
      std::FILE* f = std::fopen((fs::path(d) / ".complete").c_str(), "w");
      if (f) std::fclose(f);
    }
    return d;
  }();
  return dir;
}

// Sends standard output (the index's summary and debug lines) to /dev/null while alive.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    std::cout.flush();
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

}  // namespace sgbench
