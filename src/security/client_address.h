// Who is asking: the client address a per-client limit counts, from the peer address and,
// when the peer is a trusted proxy, the X-Forwarded-For headers read from the right.
// Pure functions and an immutable list: any thread may use them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web.h"

namespace sg::security {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is its IPv4 address.
struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  // Numeric forms only ("10.0.0.1", "2001:db8::1", "[2001:db8::1]"); host names are nullopt.
  static std::optional<IpAddress> parse(std::string_view text);
  bool loopback() const;
};

// An address or a network ("10.0.0.0/8", "2001:db8::/32"; a bare address is one host).
struct IpNetwork {
  IpAddress base;
  int prefix = 32;

  static std::optional<IpNetwork> parse(std::string_view text);
  bool contains(const IpAddress& a) const;
};

// The TRUSTED_PROXIES list. Throws StartError naming an item that is not an address or network.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(const std::vector<std::string>& items);
  bool contains(const IpAddress& a) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<IpNetwork> nets_;
};

// The key a client is counted under: an IPv4 address whole, an IPv6 address by its /64 (one
// household or host usually holds a whole /64). Text that is no address keys as itself, cut
// to 64 bytes.
std::string client_key(std::string_view address);

// The client's address: the peer, or, when the peer is a trusted proxy, the first address of
// the X-Forwarded-For fields (all of them, in order) read from the right that is not a trusted
// proxy; the leftmost one when every entry is trusted. Work is linear in the header size.
std::string client_address(const web::Request& req, const TrustedProxies& trusted);

}  // namespace sg::security
