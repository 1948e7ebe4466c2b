// Environment variables changed for one test and restored when the guard goes away.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sgtest {

// Sets or unsets any number of keys; each key's original state is restored at the end.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) { save(k); ::setenv(k.c_str(), v.c_str(), 1); }
  void unset(const std::string& k) { save(k); ::unsetenv(k.c_str()); }

 private:
  void save(const std::string& k) {
    for (const auto& s : saved_)
      if (s.first == k) return;
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One key set (or unset, with nullopt) for the life of the guard.
class EnvVar {
 public:
  EnvVar(const std::string& key, std::optional<std::string> value) {
    if (value) guard_.set(key, *value);
    else guard_.unset(key);
  }

 private:
  EnvGuard guard_;
};

}  // namespace sgtest
