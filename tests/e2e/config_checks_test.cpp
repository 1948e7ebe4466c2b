// Settings that start but would not work are said at start: one line on standard error and a
// config.warn or config.err event naming the setting. An unusable model URL for a model that
// is in use stops the start with exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "util/json.h"

// The child's environment starts as a copy of this one.
extern char** environ;

namespace {

using sgtest::Service;
using sgtest::TempRoot;

// Exit status, standard output and standard error of a run that ended.
struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string.
std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the binary in `root` until it exits by itself (killed after 30 s).
Ended run_to_exit(const TempRoot& root, const Service::Env& env) {
  // Layers are applied in order: the inherited environment, then the root, loopback host and port
  // 0, then the case's own settings. A later layer overrides an earlier one of the same name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["APP_ROOT"] = root.path();
  vars["HOST"] = "127.0.0.1";
  vars["PORT"] = "0";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into entries, so entries must outlive the spawn call.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = root / "out.log", err = root / "err.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files in the root, truncated on open, so each run overwrites the previous
  // case's output.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = STILLGLASS_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = 0;
  Ended r;
  // If the spawn fails, the result keeps status -1 and empty output.
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int st = 0;
  // Polls every 20 ms. Past 30 s the child is killed and then reaped.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A death by signal becomes 128 + the signal, so SIGKILL (9) gives 137 and a hung start cannot
  // pass for exit 2.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = file_text(out);
  r.err = file_text(err);
  return r;
}

// Standard error of a running service, once it holds `needle` (lines arrive on their own time).
std::string stderr_with(const Service& svc, const std::string& needle) {
  // Polls for up to 10 s and returns the text either way, so a missing line shows up in the
  // caller's comparison.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (svc.stderr_text().find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return svc.stderr_text();
}

// Fatal cases run to exit and their event lines are read from the captured output. The others run
// as a service and must stop with status 0. Every case checks standard error and one matching
// event line.
TEST(ConfigChecksTest, EachMisconfigurationIsOneLineAndOneEvent) {
  struct Case {
    const char* name;
    Service::Env env;
    int exit_status;     // 2: the start stops; 0: it goes on (and stops cleanly on SIGTERM)
    const char* setting;
    std::string line;    // the whole of standard error
  };
  TempRoot root;
  root.mkdir("lore-scrolls");
  // SCROLLS_DIR and STILLGLASS_ROOT are given as absolute paths under the root. LEDGER_DB and
  // RETRIEVER_DB are relative and resolve under the root.
  const std::vector<Case> cases = {
      {"model URL without scheme", {{"LLM_BASE_URL", "api.example.com/v1"}, {"LLM_MODEL", "m"}}, 2,
       "LLM_BASE_URL", "stillglass: LLM_BASE_URL must be an http:// or https:// URL"},
      {"model URL of another scheme", {{"LLM_BASE_URL", "ftp://models.example.com"}, {"LLM_MODEL", "m"}}, 2,
       "LLM_BASE_URL", "stillglass: LLM_BASE_URL must be an http:// or https:// URL"},
      {"model URL without host", {{"LLM_BASE_URL", "https:///v1"}, {"LLM_MODEL", "m"}}, 2, "LLM_BASE_URL",
       "stillglass: LLM_BASE_URL must be an http:// or https:// URL"},
      {"bad model URL, model switched off",
       {{"LLM_BASE_URL", "api.example.com"}, {"LLM_MODEL", "m"}, {"STILLGLASS_LLM_ENABLED", "0"}}, 0,
       "LLM_BASE_URL", "LLM_BASE_URL must be an http:// or https:// URL: the model is off"},
      {"bad model URL without model", {{"LLM_BASE_URL", "api.example.com"}}, 0, "LLM_BASE_URL",
       "LLM_BASE_URL must be an http:// or https:// URL: the model is off"},
      {"model URL without model", {{"LLM_BASE_URL", "HTTP://127.0.0.1:9/v1"}}, 0, "LLM_MODEL",
       "LLM_BASE_URL is set without LLM_MODEL: the model is off"},
      {"model without URL", {{"LLM_MODEL", "m"}}, 0, "LLM_BASE_URL",
       "LLM_MODEL is set without LLM_BASE_URL: the model is off"},
      {"missing scroll folder", {{"SCROLLS_DIR", root / "none"}}, 0, "SCROLLS_DIR",
       "SCROLLS_DIR '" + root / "none" + "' does not exist; no scroll can be indexed"},
      {"records folder missing", {{"LEDGER_DB", "gone/main.db"}}, 0, "LEDGER_DB",
       "LEDGER_DB: folder 'gone' does not exist; runs are kept in memory and asks fail until it is fixed"},
      {"registry folder missing", {{"STILLGLASS_ROOT", root / "gone"}}, 0, "STILLGLASS_ROOT",
       "STILLGLASS_ROOT: folder '" + root / "gone" + "' does not exist; asks fail until it is fixed"},
      {"index folder is a file", {{"RETRIEVER_DB", "lore-scrolls/x.md/fts.db"}}, 0, "RETRIEVER_DB",
       "RETRIEVER_DB: folder 'lore-scrolls/x.md' is not a folder; the scrolls cannot be indexed until it is fixed"},
  };
  // This file is written before any case runs, so x.md stands as a file where the RETRIEVER_DB
  // case expects a folder.
  root.write("lore-scrolls/x.md", "# x\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Env env = c.env;
    env["DISABLE_STARTUP_INDEX"] = "1";
    std::string err;
    std::vector<std::string> lines;
    if (c.exit_status != 0) {
      Ended e = run_to_exit(root, env);
      EXPECT_EQ(e.status, c.exit_status);
      err = e.err;
      std::istringstream in(e.out);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    } else {
      Service svc(root.path(), env);
      err = stderr_with(svc, c.line);
      EXPECT_EQ(svc.stop(), 0);
      lines = svc.lines();
    }
    // Standard error must hold the line and its newline, and nothing else.
    EXPECT_EQ(err, c.line + "\n");
    sg::Json event = {{"evt", c.exit_status ? "config.err" : "config.warn"},
                      {"setting", c.setting},
                      {"message", c.line.substr(c.line.rfind("stillglass: ", 0) == 0 ? 12 : 0)}};
    // Events are matched as whole dumped lines, so key order and spacing must match what
    // sg::json::dump writes.
    EXPECT_NE(std::find(lines.begin(), lines.end(), sg::json::dump(event)), lines.end()) << sg::json::dump(event);
  }
}

// The URL has a scheme and host, a model is named, and LEDGER_DB's folder (the root) exists.
// Nothing should reach standard error, and no config event should be logged.
TEST(ConfigChecksTest, AWellConfiguredStartSaysNothing) {
  TempRoot root;
  root.mkdir("lore-scrolls");
  Service svc(root.path(), {{"DISABLE_STARTUP_INDEX", "1"},
                            {"LLM_BASE_URL", "http://127.0.0.1:9/v1"},
                            {"LLM_MODEL", "m"},
                            {"LEDGER_DB", "main.db"}});
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(svc.stderr_text(), "");
  // This relies on the service writing the "evt" key with the same spacing as the dump above.
  for (const auto& l : svc.lines()) EXPECT_EQ(l.find("\"evt\": \"config."), std::string::npos) << l;
}

}  // namespace
