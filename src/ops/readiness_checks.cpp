/*
 * Builds the service's readiness checks as Check values whose run functions close over a captured
 * setting, a getter or a reference, and produce one entry each. The records, ledger, index and
 * scrolls checks are built with required set to true; startup_load and model set it to false, so
 * they are reported without counting toward ready. Every entry starts from check_entry, and each
 * check then adds its own fields. The write probes also go through probe_entry, which adds the
 * busy flag.
 */
#include "ops/readiness_checks.h"

#include "records/paths.h"
#include "records/pg_database.h"
#include "util/pg.h"

namespace sg::ops {

namespace {

constexpr const char* kLedgerInMemory = "runs are kept in memory; fix the folder and restart";
constexpr const char* kNotStarted = "the service is still starting";
constexpr const char* kMainDbSetting = "LEDGER_DB";
constexpr const char* kRegistrySetting = "STILLGLASS_ROOT";
constexpr const char* kIndexSetting = "RETRIEVER_DB";
constexpr const char* kScrollsSetting = "SCROLLS_DIR";

// Keeps the key present either way: an unset time becomes JSON null rather than being left out.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A busy lock adds "busy": true but leaves ok as the probe set it, because busy is not a failure.
Json probe_entry(const WriteProbe& p) {
  Json e = check_entry(p.ok, p.reason);
  if (p.busy) e["busy"] = true;
  return e;
}

Json sqlite_records() {
  // The registry shares the main file unless STILLGLASS_ROOT moves it; probe each file once.
  WriteProbe main = probe_sqlite_write(main_db_path(), kMainDbSetting);
  // The registry is probed only when the main file passed and lives elsewhere. When the main file
  // fails, its own reason and LEDGER_DB are reported and the registry is not tried.
  if (main.ok && registry_db_path() != main_db_path()) {
    WriteProbe reg = probe_sqlite_write(registry_db_path(), kRegistrySetting);
    // The registry's result replaces the main one when it failed or is busy, so the entry shows
    // the worse of the two. A busy main file stays when the registry is merely ok.
    if (!reg.ok || reg.busy) main = reg;
  }
  Json e = probe_entry(main);
  e["backend"] = "sqlite";
  return e;
}

Json postgres_records(const std::string& url) {
  Json e;
  // Any exception from getting the pool, leasing a connection or running the query becomes a
  // not-ok entry. The backend field is added after the try, so it is set either way.
  try {
    auto pool = records::shared_pool(url);
    auto c = pool->lease();
    c->exec("SELECT 1");
    e = check_entry(true);
  } catch (const std::exception& ex) {
    e = check_entry(false, std::string("DATABASE_URL: the database does not answer: ") + ex.what());
  }
  e["backend"] = "postgresql";
  return e;
}

const char* startup_state_name(index::StartupLoad s) {
  switch (s) {
    case index::StartupLoad::skipped: return "skipped";
    case index::StartupLoad::running: return "running";
    case index::StartupLoad::done: return "done";
    case index::StartupLoad::failed: return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "skipped";
}

// Only these three outcomes count as failing. Any other outcome, including the empty string before
// any call, leaves the check ok.
bool model_failing(const std::string& outcome) {
  return outcome == "error" || outcome == "timeout" || outcome == "empty";
}

}  // namespace

Check records_check(const EnhancedConfig& cfg) {
  // The URL is copied when the check is built. An empty URL selects the SQLite probe at every run,
  // and later changes to cfg are not seen.
  return {"records", true, [url = cfg.DATABASE_URL] {
            return url.empty() ? sqlite_records() : postgres_records(url);
          }};
}

Check ledger_check(std::function<Ledger*()> ledger) {
  return {"ledger", true, [ledger = std::move(ledger)] {
            Ledger* l = ledger();
            // Before start-up the getter gives null: the entry is not ok and has no backend field.
            if (!l) return check_entry(false, kNotStarted);
            Json e = check_entry(l->backend() != "memory", kLedgerInMemory);
            e["backend"] = l->backend();
            return e;
          }};
}

Check index_check(index::ScrollIndex& idx) {
  return {"index", true, [&idx] {
            // Without FTS the index has no file, so it is ok with "memory": true and no probe
            // runs.
            if (!idx.fts()) {
              Json e = check_entry(true);
              e["memory"] = true;
              return e;
            }
            return probe_entry(probe_sqlite_write(idx.db_path(), kIndexSetting));
          }};
}

Check scrolls_check(std::string scrolls_dir) {
  return {"scrolls", true, [dir = std::move(scrolls_dir)] {
            auto problem = readable_folder_problem(dir, kScrollsSetting);
            return check_entry(!problem, problem.value_or(""));
          }};
}

Check startup_load_check(index::IndexControl& ctl) {
  // Always ok; only the state field varies.
  return {"startup_load", false, [&ctl] {
            Json e = check_entry(true);
            e["state"] = startup_state_name(ctl.startup_load.load());
            return e;
          }};
}

Check model_check(std::function<ModelReport()> report) {
  return {"model", false, [report = std::move(report)] {
            const ModelReport m = report();
            // An unconfigured model never fails. For example, configured with last_outcome
            // "timeout" gives ok false and the reason "the last model call ended with 'timeout';
            // …". Configured with "" gives ok.
            const bool failing = m.configured && model_failing(m.last_outcome);
            Json e = check_entry(!failing, "the last model call ended with '" + m.last_outcome +
                                               "'; asks answer with the rendered fallback");
            e["configured"] = m.configured;
            e["last_outcome"] = m.last_outcome.empty() ? Json(nullptr) : Json(m.last_outcome);
            e["last_at"] = optional_number(m.last_at);
            e["last_ok_at"] = optional_number(m.last_ok_at);
            return e;
          }};
}

}  // namespace sg::ops
