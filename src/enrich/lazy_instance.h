// One lazily created instance per process. Safe to call from any thread; creation runs under
// the holder's lock, so two first callers never build two instances.
#pragma once
#include <memory>
#include <mutex>

namespace sg::enrich {

template <class T>
class LazyInstance {
 public:
  // Returns the instance, building it with `make()` (which returns std::unique_ptr<T>) on the
  // first call. A throwing `make` stores nothing, so the next call tries again.
  template <class Make>
  T& get(Make&& make) {
    std::lock_guard<std::mutex> g(mu_);
    if (!instance_) instance_ = make();
    return *instance_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<T> instance_;
};

}  // namespace sg::enrich
