/*
 * Parses numeric IP addresses and networks, matches addresses against the trusted-proxy list, and
 * picks the address and key a request is counted under. IpAddress::parse feeds IpNetwork::parse,
 * whose results TrustedProxies holds. client_address consults that list to decide whether
 * X-Forwarded-For is believed, and client_key turns the chosen address text into a counting key.
 */
#include "security/client_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/settings.h"

namespace sg::security {

namespace {

constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxAddressText = 64;  // longer than any numeric address
constexpr const char* kForwardedFor = "x-forwarded-for";
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  text = trim_blanks(text);
  // One pair of brackets is stripped, so "[2001:db8::1]" parses like "2001:db8::1"; the length
  // limit applies after stripping.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  const std::string z(text);  // inet_pton needs a terminated string
  IpAddress a;
  if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
  // An IPv4-mapped address is rewritten as plain IPv4: its last 4 bytes move to the front, the
  // rest is zeroed and v4 stays true, so it matches IPv4 networks and keys.
  if (std::memcmp(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v4 = false;
  return a;
}

bool IpAddress::loopback() const {
  if (v4) return bytes[0] == 127;
  // IPv6 counts only ::1 as loopback: fifteen zero bytes, then 1.
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  text = trim_blanks(text);
  const size_t slash = text.find('/');
  auto base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  IpNetwork n{*base, base->v4 ? 32 : 128};
  if (slash == std::string_view::npos) return n;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > n.prefix) return std::nullopt;
  n.prefix = prefix;
  return n;
}

bool IpNetwork::contains(const IpAddress& a) const {
  if (a.v4 != base.v4) return false;
  const int full = prefix / 8;
  if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    auto n = IpNetwork::parse(item);
    if (!n) throw StartError("TRUSTED_PROXIES: '" + item + "' is not an IP address or network");
    nets_.push_back(*n);
  }
}

bool TrustedProxies::contains(const IpAddress& a) const {
  for (const IpNetwork& n : nets_)
    if (n.contains(a)) return true;
  return false;
}

std::string client_key(std::string_view address) {
  auto a = IpAddress::parse(address);
  // The leading character keeps the three kinds apart; IPv6 keeps only its first 8 bytes, so every
  // address in one /64 shares a key.
  if (!a) return "?" + std::string(address.substr(0, kMaxKeyBytes));
  if (a->v4) return "4" + std::string(reinterpret_cast<const char*>(a->bytes.data()), 4);
  return "6" + std::string(reinterpret_cast<const char*>(a->bytes.data()), 8);
}

std::string client_address(const web::Request& req, const TrustedProxies& trusted) {
  // X-Forwarded-For is read only when the peer itself is a trusted proxy; otherwise the peer's
  // text is returned unchanged, even when it does not parse.
  if (trusted.empty()) return req.client_host;
  auto peer = IpAddress::parse(req.client_host);
  if (!peer || !trusted.contains(*peer)) return req.client_host;
  // Several fields read as one list, in order; the nearest proxy appended the rightmost entry.
  std::vector<std::string_view> entries;
  for (const auto& [name, value] : req.headers) {
    if (name != kForwardedFor) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view item = trim_blanks(rest.substr(0, comma));
      if (!item.empty()) entries.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (entries.empty()) return req.client_host;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto a = IpAddress::parse(*it);
    // What a trusted proxy wrote that is no address (say "unknown") is still that client.
    if (!a || !trusted.contains(*a)) return std::string(it->substr(0, kMaxAddressText));
  }
  return std::string(entries.front());
}

}  // namespace sg::security
