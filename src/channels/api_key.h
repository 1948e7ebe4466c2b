// The key check of the client API: the presented `x-api-key` value against the configured
// API_KEY. Immutable after construction, so any thread may call it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace sg::channels {

class ApiKey {
 public:
  // An absent or empty key accepts nothing. Only a digest of the key is kept.
  explicit ApiKey(const std::optional<std::string>& configured);

  // True when `presented` equals the configured key exactly. The comparison runs over
  // fixed-length digests in constant time, so its duration tells nothing about the key
  // (neither its length nor how many leading characters matched).
  bool accepts(std::optional<std::string_view> presented) const;

 private:
  bool configured_;
  std::string digest_;
};

}  // namespace sg::channels
