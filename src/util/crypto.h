// Hashes and random identifiers from OpenSSL.
#pragma once
#include <string>
#include <string_view>

namespace sg {

std::string sha256_hex(std::string_view data);   // 64 lower-case hex digits
// HMAC-SHA256 of `data` under `key`: 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string uuid4();                             // 8-4-4-4-12 lower-case hex
std::string uuid4_hex();                         // 32 lower-case hex digits, no hyphens

}  // namespace sg
