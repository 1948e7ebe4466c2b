/*
 * Works out where the main database, the identity registry and the status route find their SQLite
 * file. LEDGER_DB wins everywhere; otherwise the file name is joined to a folder.
 */
#include "records/paths.h"

#include <filesystem>

#include "core/settings.h"

namespace sg {

namespace {

constexpr const char* kDefaultDbName = "stillglass-v4.db";

// An empty folder yields the bare name, relative to the working directory; "/srv" yields
// "/srv/stillglass-v4.db".
std::string in_folder(const std::string& folder) {
  if (folder.empty()) return kDefaultDbName;
  return (std::filesystem::path(folder) / kDefaultDbName).string();
}

}  // namespace

const std::string& main_db_path() {
  // Function-local statics are read once, so a later change to the environment is ignored.
  static const std::string path = env_get("LEDGER_DB").value_or(kDefaultDbName);
  return path;
}

const std::string& registry_db_path() {
  static const std::string path = [] {
    if (auto p = env_get("LEDGER_DB")) return *p;
    return in_folder(env_get("STILLGLASS_ROOT").value_or(""));
  }();
  return path;
}

// This one is not cached, and it falls back to settings().APP_ROOT.
std::string status_db_path() {
  if (auto p = env_get("LEDGER_DB")) return *p;
  if (auto root = env_get("STILLGLASS_ROOT")) return in_folder(*root);
  return in_folder(settings().APP_ROOT);
}

}  // namespace sg
