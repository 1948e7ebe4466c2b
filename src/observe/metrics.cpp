/*
 * Keeps the process's Prometheus-style counters, gauges and histograms in one registry built on
 * first use, and renders them in the text exposition format. Each named accessor returns a family
 * whose labels() finds or creates a series; series updates are relaxed atomics that also raise a
 * shared dirty flag. When PROMETHEUS_MULTIPROC_DIR is non-empty, a background thread checks that
 * flag every 500 ms and rewrites this process's JSON file, and exposition() merges the other
 * processes' files with the live values: counters and histograms summed per label set, gauges kept
 * apart with a pid label. TrackRequest brackets one request to count it, time it and spot failures
 * by exception unwinding.
 */
#include "observe/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/event_log.h"
#include "core/settings.h"
#include "util/json.h"
#include "util/text.h"

namespace sg::metrics {

void append_escaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out.push_back(c);
  }
}

namespace {

namespace fs = std::filesystem;

enum class Kind { Counter, Gauge, Histogram };

// The Prometheus client convention's default buckets (+Inf is implicit).
const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                      0.5,   0.75, 1.0,   2.5,  5.0,   7.5, 10.0};

constexpr const char* kMultiprocEnv = "PROMETHEUS_MULTIPROC_DIR";
constexpr auto kFlushInterval = std::chrono::milliseconds(500);

// Set by every update; the multi-process writer only rewrites its file when something changed.
std::atomic<bool> g_dirty{false};

// Wall time is used for the start timestamp and uptime; latencies use mono_now, so clock
// adjustments cannot make a duration negative or jump.
double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Series final : public Child {
 public:
  // A histogram gets one counter per bound plus one for +Inf (15 in all); counters and gauges get
  // none.
  explicit Series(Kind kind) : buckets_(kind == Kind::Histogram ? kBuckets.size() + 1 : 0) {}

  // Relaxed ordering only keeps each field consistent on its own; a reader may see the sum and the
  // buckets from different moments.
  void inc(double v) override {
    value_.fetch_add(v, std::memory_order_relaxed);
    g_dirty.store(true, std::memory_order_relaxed);
  }
  void dec(double v) override { inc(-v); }
  void set(double v) override {
    value_.store(v, std::memory_order_relaxed);
    g_dirty.store(true, std::memory_order_relaxed);
  }
  // The scan stops at the first bound not below v, so a value equal to a bound counts in that
  // bucket. 0.03 lands at index 3 (0.05); 20 passes all 14 bounds and lands at 14, the +Inf slot;
  // NaN compares false and lands at index 0.
  void observe(double v) override {
    size_t i = 0;
    while (i < kBuckets.size() && v > kBuckets[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    value_.fetch_add(v, std::memory_order_relaxed);  // the histogram's sum
    g_dirty.store(true, std::memory_order_relaxed);
  }
  double value() const override { return value_.load(std::memory_order_relaxed); }

  // Non-cumulative bucket counts, the last one for +Inf.
  std::vector<double> bucket_counts() const {
    // Counts are loaded one by one, so under concurrent observe() their total may briefly differ
    // from the sum's sample count.
    std::vector<double> out;
    out.reserve(buckets_.size());
    for (const auto& b : buckets_) out.push_back(static_cast<double>(b.load(std::memory_order_relaxed)));
    return out;
  }

 private:
  // The counter or gauge value, or the histogram's running sum.
  std::atomic<double> value_{0.0};
  std::vector<std::atomic<uint64_t>> buckets_;
};

// One series as read for the exposition (own process or another process's file).
struct SeriesData {
  // Values in the family's label-name order; in a merged gauge a pid value is appended.
  std::vector<std::string> labels;
  double value = 0;              // counter/gauge value, histogram sum
  std::vector<double> buckets;   // histogram only, non-cumulative
};

// Series kept in creation order (order_, which sets output order) and indexed by label values
// (index_) for lookup. Series are heap-held, so the Child& handed out stays valid for the family's
// lifetime whatever is added later.
class FamilyImpl final : public Family {
 public:
  FamilyImpl(std::string name, std::string help, Kind kind, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), label_names_(std::move(label_names)) {
    // Unlabelled metrics have their one sample from the start.
    if (label_names_.empty()) labels({});
  }

  // The count check runs before the lock and throws invalid_argument on mismatch; repeated calls
  // with the same values return the same series.
  Child& labels(const std::vector<std::string>& values) override {
    if (values.size() != label_names_.size()) {
      throw std::invalid_argument("metric " + name_ + " takes " + std::to_string(label_names_.size()) +
                                  " label values");
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(values);
    if (it != index_.end()) return *it->second;
    // Growing order_ moves only the unique_ptrs, so the Series pointer stored in index_ never
    // dangles.
    order_.push_back({values, std::make_unique<Series>(kind_)});
    Series* s = order_.back().second.get();
    index_.emplace(values, s);
    return *s;
  }

  // For a family with labels this fails the size check and throws.
  Child& plain() override { return labels({}); }

  // Copies under the family lock so series added concurrently cannot disturb the iteration; the
  // values inside are read without it.
  std::vector<SeriesData> snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SeriesData> out;
    out.reserve(order_.size());
    for (const auto& [labels, s] : order_) {
      SeriesData d{labels, s->value(), {}};
      if (kind_ == Kind::Histogram) d.buckets = s->bucket_counts();
      out.push_back(std::move(d));
    }
    return out;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  Kind kind() const { return kind_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  std::string name_, help_;
  Kind kind_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  // Owns every series; index_ below holds non-owning pointers into these.
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<Series>>> order_;
  std::map<std::vector<std::string>, Series*> index_;
};

// ---- text exposition -----------------------------------------------------------------

// Sample values as the Prometheus client writes them: repr of a float, Go-style exponent
// for large values, +Inf/-Inf/NaN.
std::string go_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Only positive values whose text has more than six digits before the dot and no exponent are
  // rewritten. If format_double yields 12345678.0, the mantissa becomes 1.23456780, trailing zeros
  // go, giving 1.2345678e+07; 1000000.0 trims to 1 and gives 1e+06.
  std::string s = format_double(d);
  size_t dot = s.find('.');
  if (d > 0 && dot != std::string::npos && dot > 6 && s.find('e') == std::string::npos) {
    std::string mantissa = s.substr(0, 1) + "." + s.substr(1, dot - 1) + s.substr(dot + 1);
    while (!mantissa.empty() && (mantissa.back() == '0' || mantissa.back() == '.')) mantissa.pop_back();
    return mantissa + "e+0" + std::to_string(dot - 1);
  }
  return s;
}


// Writes one line such as name{a="x",b="y"} 3; `values` must have at least as many entries as
// `names`, since it is indexed by position.
void append_sample(std::string& out, const std::string& name, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, double v) {
  out += name;
  if (!names.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out.push_back(',');
      out += names[i];
      out += "=\"";
      append_escaped(out, values[i], true);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += go_float(v);
  out.push_back('\n');
}

// Label names come in separately so merged gauges can pass the family's names plus pid. For a
// histogram, non-cumulative counts [1,0,2,0...] print as le="0.005" 1, le="0.01" 1, le="0.025" 3
// and so on up to le="+Inf" 3, then _count 3 (the last cumulative value) and _sum.
void append_series(std::string& out, const FamilyImpl& f, const std::vector<std::string>& names,
                   const SeriesData& s) {
  if (f.kind() != Kind::Histogram) {
    append_sample(out, f.name(), names, s.labels, s.value);
    return;
  }
  std::vector<std::string> bnames = names;
  bnames.push_back("le");
  std::vector<std::string> bvalues = s.labels;
  bvalues.push_back("");
  double cumulative = 0;
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    cumulative += s.buckets[i];
    // The label for index 14 is +Inf; earlier ones are the bounds formatted like sample values.
    bvalues.back() = i < kBuckets.size() ? go_float(kBuckets[i]) : "+Inf";
    append_sample(out, f.name() + "_bucket", bnames, bvalues, cumulative);
  }
  append_sample(out, f.name() + "_count", names, s.labels, cumulative);
  append_sample(out, f.name() + "_sum", names, s.labels, s.value);
}

const char* type_word(Kind k) {
  switch (k) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

void append_header(std::string& out, const FamilyImpl& f) {
  out += "# HELP ";
  out += f.name();
  out.push_back(' ');
  append_escaped(out, f.help(), false);
  out += "\n# TYPE ";
  out += f.name();
  out.push_back(' ');
  out += type_word(f.kind());
  out.push_back('\n');
}

// ---- the registry --------------------------------------------------------------------

class Registry {
 public:
  // Families are registered in a fixed order, which is both the exposition order and the set
  // written to the process file.
  Registry() : start_ts_(wall_now()) {
    auto add = [this](const char* name, const char* help, Kind kind, std::vector<std::string> labels) {
      families_.push_back(std::make_unique<FamilyImpl>(name, help, kind, std::move(labels)));
      return families_.back().get();
    };
    requests_total = add("sgl_requests_total", "Total HTTP requests by route", Kind::Counter, {"route"});
    request_latency = add("sgl_request_latency_seconds", "HTTP request latency (s) by route",
                          Kind::Histogram, {"route"});
    inflight = add("sgl_inflight_requests", "In-flight requests by route", Kind::Gauge, {"route"});
    failures = add("sgl_failures_total", "Failed requests by route", Kind::Counter, {"route"});
    llm_fallbacks = add("sgl_llm_fallbacks_total", "LLM fallbacks due to weak/empty output", Kind::Counter, {});
    reindex_collisions = add("sgl_reindex_lock_collisions_total", "Reindex attempts blocked by lock",
                             Kind::Counter, {});
    uptime = add("sgl_uptime_seconds", "Process uptime in seconds", Kind::Gauge, {});
    module_performance = add("sgl_module_performance_ms", "Module performance in ms", Kind::Histogram, {"module"});
    module_timeouts = add("sgl_module_timeouts_total", "Module timeouts", Kind::Counter, {"module"});
    module_failures = add("sgl_module_failures_total", "Module failures", Kind::Counter, {"module"});
    performance_violations = add("sgl_performance_violations_total", "Module performance violations",
                                 Kind::Counter, {"module", "reason"});
    privacy_events = add("sgl_privacy_events_total", "Privacy events", Kind::Counter, {"type"});
    context_rejections = add("sgl_context_rejections_total", "Context rejections", Kind::Counter, {"reason"});
    module_health = add("sgl_module_health", "Module health status", Kind::Gauge, {"module"});
    watch_loads = add("sgl_watch_loads_total", "Scroll loads started by the folder watch", Kind::Counter, {});
    ask_first_delta = add("sgl_ask_first_delta_seconds",
                          "Time from the start of a streamed ask to its first piece of model text (s)",
                          Kind::Histogram, {});
    auth_failures = add("sgl_auth_failures_total", "Requests refused for a missing or wrong operator token",
                        Kind::Counter, {"route", "reason"});
    rate_limited = add("sgl_rate_limited_total", "Asks refused by the per-client rate limit", Kind::Counter, {});
    feedback = add("sgl_feedback_total", "Answer ratings recorded", Kind::Counter, {"rating"});

    auto dir = env_get(kMultiprocEnv);
    if (dir && !dir->empty()) {
      multiproc_dir_ = *dir;
      pid_ = static_cast<long>(::getpid());
      // The writer starts last, after every family exists, because it reads families_ from its
      // first pass.
      writer_ = std::thread([this] { writer_loop(); });
    }
  }

  // stopping_ is set under writer_mu_ so the writer's wait predicate cannot miss it; the writer
  // then does one final write before join returns.
  ~Registry() {
    if (writer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(writer_mu_);
        stopping_ = true;
      }
      writer_cv_.notify_all();
      writer_.join();
    }
  }

  std::string exposition() const {
    std::string out;
    out.reserve(4096);
    // Without a shared directory only this process's live series are shown.
    if (multiproc_dir_.empty()) {
      for (const auto& f : families_) {
        append_header(out, *f);
        for (const auto& s : f->snapshot()) append_series(out, *f, f->label_names(), s);
      }
      return out;
    }
    return merged_exposition();
  }

  void write_process_file() const {
    if (multiproc_dir_.empty()) return;
    // The writer thread and the shut-down flush share one temporary file: one at a time, or
    // the rename could publish a file the other is still writing.
    std::lock_guard<std::mutex> file_lock(file_mu_);
    // Cleared before the snapshot, so an update racing the write sets it again and the next pass
    // picks it up.
    g_dirty.store(false, std::memory_order_relaxed);
    Json doc = Json::object();
    doc["pid"] = pid_;
    Json metrics = Json::object();
    for (const auto& f : families_) {
      Json series = Json::array();
      for (const auto& s : f->snapshot()) {
        Json e = Json::object();
        e["labels"] = s.labels;
        e["value"] = s.value;
        if (f->kind() == Kind::Histogram) e["buckets"] = s.buckets;
        series.push_back(std::move(e));
      }
      metrics[f->name()] = std::move(series);
    }
    doc["metrics"] = std::move(metrics);
    // One file per pid; the temporary name starts with a dot, so the directory scan never reads a
    // half-written file.
    fs::path final_path = fs::path(multiproc_dir_) / process_file_name(pid_);
    fs::path tmp = fs::path(multiproc_dir_) / ("." + process_file_name(pid_) + ".tmp");
    std::error_code ec;
    fs::create_directories(multiproc_dir_, ec);
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      // Open or write failures leave the previous file in place and return silently; rename errors
      // are ignored through ec.
      if (!f) return;
      f << json::dump_compact(doc);
      if (!f) return;
    }
    fs::rename(tmp, final_path, ec);  // readers see the old or the new file, never half of one
  }

  double start_ts() const { return start_ts_; }

  // Point into families_; set once in the constructor and never changed.
  FamilyImpl *requests_total, *request_latency, *inflight, *failures, *llm_fallbacks,
      *reindex_collisions, *uptime, *module_performance, *module_timeouts, *module_failures,
      *performance_violations, *privacy_events, *context_rejections, *module_health, *watch_loads,
      *ask_first_delta, *auth_failures, *rate_limited;
  FamilyImpl* feedback;

 private:
  static std::string process_file_name(long pid) { return "sgl_" + std::to_string(pid) + ".json"; }

  // Wakes every interval or at shutdown, writes when dirty and always once when stopping. The lock
  // is dropped around the write so the destructor can set stopping_ without waiting for file I/O.
  void writer_loop() {
    std::unique_lock<std::mutex> lock(writer_mu_);
    while (!stopping_) {
      writer_cv_.wait_for(lock, kFlushInterval, [this] { return stopping_; });
      if (g_dirty.load(std::memory_order_relaxed) || stopping_) {
        lock.unlock();
        write_process_file();
        lock.lock();
      }
    }
  }

  // Other processes' series, read from their files: pid -> metric name -> series.
  std::vector<std::pair<long, std::map<std::string, std::vector<SeriesData>>>> read_other_processes() const {
    std::vector<std::pair<long, std::map<std::string, std::vector<SeriesData>>>> out;
    std::error_code ec;
    std::vector<fs::path> files;
    // If the directory cannot be opened, ec makes the iterator empty and no other process is
    // merged.
    for (const auto& entry : fs::directory_iterator(multiproc_dir_, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("sgl_", 0) != 0 || entry.path().extension() != ".json") continue;
      if (name == process_file_name(pid_)) continue;  // our own values are read live
      files.push_back(entry.path());
    }
    // Sorting keeps a stable order between scrapes; it is by text, so sgl_100.json comes before
    // sgl_99.json.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      auto doc = json::parse(ss.str());
      if (!doc || !doc->is_object() || !doc->contains("pid") || !doc->contains("metrics")) continue;
      try {
        std::map<std::string, std::vector<SeriesData>> metrics;
        // at() and get() throw on a missing key or wrong type; the catch below drops the whole
        // file, not just the bad entry.
        for (auto it = (*doc)["metrics"].begin(); it != (*doc)["metrics"].end(); ++it) {
          std::vector<SeriesData> series;
          for (const auto& e : it.value()) {
            SeriesData d;
            d.labels = e.at("labels").get<std::vector<std::string>>();
            d.value = e.at("value").get<double>();
            if (e.contains("buckets")) d.buckets = e.at("buckets").get<std::vector<double>>();
            series.push_back(std::move(d));
          }
          metrics[it.key()] = std::move(series);
        }
        out.emplace_back((*doc)["pid"].get<long>(), std::move(metrics));
      } catch (const std::exception&) {
        continue;  // a foreign or damaged file is skipped
      }
    }
    return out;
  }

  // Counters and histograms summed over processes; gauges kept per process with a pid label.
  std::string merged_exposition() const {
    auto others = read_other_processes();
    std::string out;
    out.reserve(4096);
    for (const auto& f : families_) {
      append_header(out, *f);
      std::vector<std::pair<long, std::vector<SeriesData>>> per_process;
      // This process comes first, from memory rather than its own file, so its values are current.
      per_process.emplace_back(pid_, f->snapshot());
      for (const auto& [pid, metrics] : others) {
        auto it = metrics.find(f->name());
        if (it != metrics.end()) per_process.emplace_back(pid, it->second);
      }
      // Gauges are not summed: each process's sample gets a pid label, e.g.
      // sgl_inflight_requests{route="/ask",pid="123"}.
      if (f->kind() == Kind::Gauge) {
        std::vector<std::string> names = f->label_names();
        names.push_back("pid");
        for (const auto& [pid, series] : per_process) {
          for (const auto& s : series) {
            // Series whose label count does not match the family are skipped so append_sample
            // never indexes past the values.
            if (s.labels.size() != f->label_names().size()) continue;
            SeriesData d = s;
            d.labels.push_back(std::to_string(pid));
            append_series(out, *f, names, d);
          }
        }
        continue;
      }
      std::vector<SeriesData> merged;
      std::map<std::vector<std::string>, size_t> where;
      for (const auto& [pid, series] : per_process) {
        for (const auto& s : series) {
          if (s.labels.size() != f->label_names().size()) continue;
          // Histograms with the wrong number of buckets are skipped, which keeps the element-wise
          // sum below in range.
          if (f->kind() == Kind::Histogram && s.buckets.size() != kBuckets.size() + 1) continue;
          // The first process seen for a label set is copied; later ones add to it. A count of 3
          // here and 4 in another file prints 7.
          auto it = where.find(s.labels);
          if (it == where.end()) {
            where.emplace(s.labels, merged.size());
            merged.push_back(s);
            continue;
          }
          SeriesData& m = merged[it->second];
          m.value += s.value;
          for (size_t i = 0; i < m.buckets.size(); ++i) m.buckets[i] += s.buckets[i];
        }
      }
      for (const auto& s : merged) append_series(out, *f, f->label_names(), s);
    }
    return out;
  }

  std::vector<std::unique_ptr<FamilyImpl>> families_;
  double start_ts_;
  std::string multiproc_dir_;
  long pid_ = 0;
  std::thread writer_;
  // Guards stopping_ and the writer's waits.
  std::mutex writer_mu_;
  // Separate from writer_mu_, so a shutdown flush from another thread serialises with the writer
  // without touching its wait.
  mutable std::mutex file_mu_;  // the process file and its temporary twin
  std::condition_variable writer_cv_;
  bool stopping_ = false;
};

// Built on first call with thread-safe static initialisation and destroyed at exit, which stops
// and joins the writer.
Registry& reg() {
  static Registry r;
  return r;
}

}  // namespace

Family& requests_total() { return *reg().requests_total; }
Family& request_latency_seconds() { return *reg().request_latency; }
Family& inflight_requests() { return *reg().inflight; }
Family& failures_total() { return *reg().failures; }
Family& llm_fallbacks_total() { return *reg().llm_fallbacks; }
Family& reindex_lock_collisions() { return *reg().reindex_collisions; }
Family& uptime_seconds() { return *reg().uptime; }
Family& module_performance_ms() { return *reg().module_performance; }
Family& module_timeouts() { return *reg().module_timeouts; }
Family& module_failures() { return *reg().module_failures; }
Family& performance_violations() { return *reg().performance_violations; }
Family& privacy_events() { return *reg().privacy_events; }
Family& context_rejections() { return *reg().context_rejections; }
Family& module_health() { return *reg().module_health; }
Family& watch_loads_total() { return *reg().watch_loads; }
Family& ask_first_delta_seconds() { return *reg().ask_first_delta; }
Family& auth_failures_total() { return *reg().auth_failures; }
Family& rate_limited_total() { return *reg().rate_limited; }
Family& feedback_total() { return *reg().feedback; }

// Maps a health word to the gauge value for module_health; any other word throws out_of_range.
double health_status(const std::string& word) {
  if (word == "healthy") return 1.0;
  if (word == "degraded") return 0.5;
  if (word == "failed") return 0.0;
  throw std::out_of_range("unknown health state: " + word);
}

double start_ts() { return reg().start_ts(); }

// Seconds since the registry was built, which is the first call to any metric here rather than
// necessarily process start.
void update_uptime() { uptime_seconds().plain().set(wall_now() - start_ts()); }

// Remembers how many exceptions were in flight at construction so the destructor can tell whether
// it runs during unwinding.
TrackRequest::TrackRequest(std::string route)
    : route_(std::move(route)), start_(0), uncaught_(std::uncaught_exceptions()) {
  inflight_requests().labels({route_}).inc();
  start_ = mono_now();
}

TrackRequest::~TrackRequest() {
  try {
    // Only an exception escaping the tracked scope counts as a failure; a handler that returns an
    // error response normally is not counted here.
    if (std::uncaught_exceptions() > uncaught_) failures_total().labels({route_}).inc();
    requests_total().labels({route_}).inc();
    request_latency_seconds().labels({route_}).observe(mono_now() - start_);
    inflight_requests().labels({route_}).dec();
  } catch (...) {
    // Bookkeeping never replaces the handler's own outcome.
  }
}

std::string exposition() { return reg().exposition(); }

// Writes immediately, dirty or not, for use at shutdown; does nothing without the shared
// directory.
void flush_process_file() { reg().write_process_file(); }

}  // namespace sg::metrics
