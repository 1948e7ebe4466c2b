#include "channels/api_key.h"

#include <openssl/crypto.h>

#include "util/crypto.h"

namespace sg::channels {

ApiKey::ApiKey(const std::optional<std::string>& configured)
    : configured_(configured && !configured->empty()),
      digest_(configured_ ? sha256_hex(*configured) : std::string()) {}

bool ApiKey::accepts(std::optional<std::string_view> presented) const {
  // Hash even when nothing can match, so refusals all cost the same.
  const std::string given = sha256_hex(presented.value_or(std::string_view()));
  if (!configured_ || !presented) return false;
  return given.size() == digest_.size() && CRYPTO_memcmp(given.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace sg::channels
