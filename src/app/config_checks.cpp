/*
 * Checks the settings before anything is served and reports each problem. check_config collects
 * findings in a fixed order: the model settings, the scrolls folder, the ledger and registry
 * database folders when DATABASE_URL is empty, and the retriever database folder when the scroll
 * index's fts() is set. report_config then writes an event for each finding in that order. A
 * warning also goes to standard error as a diagnostic line, while the first error throws
 * StartError and stops the start, so findings after it are never reported.
 */
#include "app/config_checks.h"

#include "core/event_log.h"
#include "index/scroll_index.h"
#include "ops/readiness.h"
#include "records/paths.h"
#include "util/text.h"

namespace sg::app {

namespace {

constexpr const char* kWarnEvent = "config.warn";
constexpr const char* kErrEvent = "config.err";
constexpr const char* kLogger = "config";
constexpr const char* kBadBaseUrl = "LLM_BASE_URL must be an http:// or https:// URL";
constexpr const char* kBadBaseUrlOff = "LLM_BASE_URL must be an http:// or https:// URL: the model is off";
constexpr const char* kBaseWithoutModel = "LLM_BASE_URL is set without LLM_MODEL: the model is off";
constexpr const char* kModelWithoutBase = "LLM_MODEL is set without LLM_BASE_URL: the model is off";

// The model client's own switch: off only for exactly these words.
bool model_switch_on() {
  // Unset counts as on; any value other than these three words, such as "FALSE" or "no", leaves
  // the model on.
  const std::string flag = env_get("STILLGLASS_LLM_ENABLED").value_or("1");
  return !(flag == "0" || flag == "false" || flag == "False");
}

// http:// or https:// (any letter case) followed by a host.
bool http_url(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.rfind(scheme, 0) == 0) {
      const std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return false;
}

void add(std::vector<ConfigFinding>& out, bool error, const char* setting, std::string message) {
  ConfigFinding f;
  f.error = error;
  f.setting = setting;
  f.message = std::move(message);
  out.push_back(std::move(f));
}

void check_model(std::vector<ConfigFinding>& out) {
  const std::string base = env_get("LLM_BASE_URL").value_or("");
  const std::string model = env_get("LLM_MODEL").value_or("");
  const bool on = model_switch_on();
  // A malformed URL gives exactly one finding and returns early, so the half-set pair checks never
  // run for it. It is an error only when the model would be used (switch on and LLM_MODEL set);
  // otherwise it is a warning.
  if (!base.empty() && !http_url(base)) {
    // The value is not echoed: a mistyped URL may still carry credentials.
    const bool in_use = on && !model.empty();
    add(out, in_use, "LLM_BASE_URL", in_use ? kBadBaseUrl : kBadBaseUrlOff);
    return;
  }
  // With the switch off, a base URL without a model (or the reverse) is not reported.
  if (!on) return;
  if (!base.empty() && model.empty())
    add(out, false, "LLM_MODEL", kBaseWithoutModel);
  if (base.empty() && !model.empty())
    add(out, false, "LLM_BASE_URL", kModelWithoutBase);
}

void check_folder(std::vector<ConfigFinding>& out, const std::string& path, const char* setting,
                  std::string_view consequence) {
  if (auto problem = ops::folder_problem(path, setting))
    add(out, false, setting, *problem + "; " + std::string(consequence));
}

}  // namespace

std::vector<ConfigFinding> check_config(const CoreSettings& s, const EnhancedConfig& cfg) {
  std::vector<ConfigFinding> out;
  check_model(out);
  if (auto problem = ops::readable_folder_problem(s.SCROLLS_DIR, "SCROLLS_DIR"))
    add(out, false, "SCROLLS_DIR", *problem + "; no scroll can be indexed");
  if (cfg.DATABASE_URL.empty()) {
    check_folder(out, main_db_path(), "LEDGER_DB", "runs are kept in memory and asks fail until it is fixed");
    // Checked only when the registry database lives at a different path, so one shared folder
    // yields a single finding.
    if (registry_db_path() != main_db_path())
      check_folder(out, registry_db_path(), "STILLGLASS_ROOT", "asks fail until it is fixed");
  }
  if (index::ScrollIndex& idx = index::scroll_index(); idx.fts())
    check_folder(out, idx.db_path(), "RETRIEVER_DB", "the scrolls cannot be indexed until it is fixed");
  return out;
}

void report_config(const std::vector<ConfigFinding>& findings) {
  for (const ConfigFinding& f : findings) {
    jlog(f.error ? kErrEvent : kWarnEvent, Json{{"setting", f.setting}, {"message", f.message}});
    // The event is written before the throw, so the error appears in the event log as well as in
    // the exit line; warnings never throw.
    if (f.error) throw StartError(f.message);  // the process entry prints it as its one line
    diag(kLogger, Level::Warning, f.message);
  }
}

}  // namespace sg::app
