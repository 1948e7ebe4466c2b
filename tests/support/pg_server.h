// A throw-away PostgreSQL server for the tests: initdb into a fresh temporary folder (as the
// unprivileged user "nobody" when the tests run as root, since the server refuses root), a
// Unix socket in that folder only (no TCP port to collide with a parallel test program),
// stopped and removed when the test program ends. One server per test program, started at
// first use; each test takes a database of its own.
//
//   SG_PG_SERVER_OR_SKIP(pg);            // in a test body: pg is a PgServer*, or the test skips
//   std::string url = pg->new_database(); // postgresql://sg@/sg_db_3?host=/tmp/sg-pg-...
//
// When the server cannot start (the package is missing) the tests report themselves skipped,
// except when SG_REQUIRE_POSTGRES is set (scripts/test sets it): then they fail.
#pragma once
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/pg.h"

namespace sgtest {

class PgServer {
 public:
  // The test program's server, started on first call; null when it cannot start (why() says
  // why).
  static PgServer* shared() {
    static std::once_flag once;
    std::call_once(once, [] {
      auto s = std::unique_ptr<PgServer>(new PgServer());
      if (s->start_first()) holder() = std::move(s);
      else failure() = s->why_;
    });
    return holder().get();
  }
  static const std::string& why() { return failure(); }
  static bool required() {
    const char* v = std::getenv("SG_REQUIRE_POSTGRES");
    return v && *v && std::string(v) != "0";
  }

  ~PgServer() {
    ctl("stop -m immediate");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A URL to database `db` on this server.
  std::string url(const std::string& db = "postgres") const {
    return "postgresql://sg@/" + db + "?host=" + dir_;
  }

  // A fresh, empty database of its own; returns its URL.
  std::string new_database() {
    static std::atomic<int> n{0};
    const std::string name = "sg_db_" + std::to_string(++n);
    sg::pg::Conn c(url());
    c.exec("CREATE DATABASE " + name);  // the name is ours, made of letters and digits
    return url(name);
  }

  // Stops the server at once, as a crash would (no checkpoint, clients cut off).
  void kill() { ctl("stop -m immediate"); }
  // Starts it again on the same folder and socket; returns whether it answers.
  bool restart() { return ctl(start_args()); }

  const std::string& dir() const { return dir_; }

 private:
  PgServer() = default;

  static std::unique_ptr<PgServer>& holder() {
    static std::unique_ptr<PgServer> s;
    return s;
  }
  static std::string& failure() {
    static std::string s;
    return s;
  }

  static std::string find_bin() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string best;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      auto p = e.path() / "bin";
      if (fs::exists(p / "initdb") && fs::exists(p / "pg_ctl") && p.string() > best) best = p;
    }
    return best;
  }

  // Runs a command as the server's user; true on exit status 0. Output goes to the log. From
  // "/": the server's programs need a working directory, and a test may have removed ours.
  bool as_owner(const std::string& cmd) const {
    std::string full = cmd + " >>" + dir_ + "/setup.log 2>&1";
    if (::geteuid() == 0) full = "runuser -u nobody -- sh -c '" + full + "'";
    return std::system(("cd / && " + full).c_str()) == 0;
  }

  std::string start_args() const {
    return "start -w -t 60 -l " + dir_ + "/server.log -o \"-k " + dir_ +
           " -c listen_addresses= -p 5432 -c fsync=off -c full_page_writes=off"
           " -c max_connections=300\"";
  }
  bool ctl(const std::string& args) const { return as_owner(bin_ + "/pg_ctl -D " + dir_ + "/data " + args); }

  // The template cluster's folder, made under a file lock by the first program that needs it.
  std::string template_cluster() {
    namespace fs = std::filesystem;
    const std::string version = fs::path(bin_).parent_path().filename().string();
    const fs::path base = fs::temp_directory_path();
    const std::string tmpl_dir = (base / ("sg-pg-template-" + version)).string();
    const std::string lock = (base / ("sg-pg-template-" + version + ".lock")).string();
    if (fs::exists(tmpl_dir + "/PG_VERSION")) return tmpl_dir;
    const std::string staging = tmpl_dir + ".new";
    std::string script = "rm -rf " + staging + " && " + bin_ + "/initdb -D " + staging +
                         " -U sg -A trust -E UTF8 --no-sync && mv " + staging + " " + tmpl_dir;
    // The lock file and the staging folder belong to the server's user.
    std::string cmd = "flock " + lock + " sh -c 'test -f " + tmpl_dir + "/PG_VERSION || (" +
                      script + ")' >>" + dir_ + "/setup.log 2>&1";
    if (::geteuid() == 0) {
      ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0666));
      const passwd* pw = ::getpwnam("nobody");
      if (pw) (void)::chown(lock.c_str(), pw->pw_uid, pw->pw_gid);
      cmd = "runuser -u nobody -- sh -c \"" + cmd + "\"";
    }
    if (std::system(("cd / && " + cmd).c_str()) != 0 || !fs::exists(tmpl_dir + "/PG_VERSION")) return {};
    return tmpl_dir;
  }

  bool start_first() {
    bin_ = find_bin();
    if (bin_.empty()) {
      why_ = "no PostgreSQL server programs under /usr/lib/postgresql";
      return false;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "sg-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      why_ = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "cannot hand " + dir_ + " to the user nobody";
        return false;
      }
    }
    // A cluster made once per machine and copied: initdb costs a second, a copy a tenth,
    // and every test case runs in a program of its own.
    const std::string tmpl_dir = template_cluster();
    if (tmpl_dir.empty() || !as_owner("cp -a " + tmpl_dir + " " + dir_ + "/data")) {
      why_ = "initdb failed (see " + dir_ + "/setup.log)";
      return false;
    }
    if (!ctl(start_args())) {
      why_ = "the server did not start (see " + dir_ + "/server.log)";
      return false;
    }
    watch_this_process();
    return true;
  }

  // A program killed by a signal runs no destructor: a detached watcher stops the server and
  // removes its folder once this process is gone, so no server outlives its tests.
  void watch_this_process() const {
    std::string stop = bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate stop";
    if (::geteuid() == 0) stop = "runuser -u nobody -- " + stop;
    const std::string watcher = "while kill -0 " + std::to_string(::getpid()) +
                                " 2>/dev/null; do sleep 1; done; " + stop + "; rm -rf " + dir_;
    const std::string cmd = "cd / && setsid sh -c '" + watcher + "' </dev/null >/dev/null 2>&1 &";
    (void)std::system(cmd.c_str());
  }

  std::string bin_;
  std::string dir_;
  std::string why_;
};

}  // namespace sgtest

// In a test body: `var` becomes the shared server, or the test skips (fails when required).
#define SG_PG_SERVER_OR_SKIP(var)                                                      \
  sgtest::PgServer* var = sgtest::PgServer::shared();                                  \
  if (!var) {                                                                          \
    if (sgtest::PgServer::required()) FAIL() << "PostgreSQL: " << sgtest::PgServer::why(); \
    GTEST_SKIP() << "PostgreSQL not available: " << sgtest::PgServer::why();           \
  }
