/*
 * Tests the address helpers used to identify clients. IpNetwork parses single addresses and CIDR
 * ranges for both families, and treats IPv4-mapped IPv6 as IPv4. TrustedProxies rejects any entry
 * that is no address. client_address reads X-Forwarded-For only when the direct peer is trusted.
 * client_key groups IPv6 clients by their /64.
 */
#include "security/client_address.h"

#include <gtest/gtest.h>

#include "core/settings.h"

namespace {

using sg::security::client_address;
using sg::security::client_key;
using sg::security::IpNetwork;
using sg::security::TrustedProxies;

// Each forwarded string becomes a separate x-forwarded-for header field, added in order after a
// fixed host header, so cases can model repeated fields.
sg::web::Request from_peer(std::string peer, std::vector<std::string> forwarded = {}) {
  sg::web::Request r;
  r.client_host = std::move(peer);
  r.headers.emplace_back("host", "example.org");
  for (auto& f : forwarded) r.headers.emplace_back("x-forwarded-for", std::move(f));
  return r;
}

TEST(ClientAddress, NetworksContainTheirAddresses) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},       {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},     {"192.168.1.7", "192.168.1.8", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},           {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},                     {"10.0.0.1", "::ffff:10.0.0.1", true},  // mapped IPv4
      {"fe80::/10", "febf::1", true},           {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    auto n = IpNetwork::parse(c.network);
    auto a = sg::security::IpAddress::parse(c.address);
    // ASSERT stops the case before either optional is dereferenced when parsing fails.
    ASSERT_TRUE(n && a) << c.network << " " << c.address;
    EXPECT_EQ(n->contains(*a), c.inside) << c.network << " " << c.address;
  }
  // Rejected forms: empty text, a hostname, a prefix past 32 or 128, a missing or non-numeric
  // prefix, and an incomplete dotted address.
  for (const char* bad : {"", "proxy.internal", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3"})
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
  try {
    // ADD_FAILURE is reached only if the constructor accepts a hostname. The error message must
    // name the setting and quote the offending entry.
    TrustedProxies({"10.0.0.1", "proxy.internal"});
    ADD_FAILURE();
  } catch (const sg::StartError& e) {
    EXPECT_NE(std::string(e.what()).find("TRUSTED_PROXIES: 'proxy.internal'"), std::string::npos) << e.what();
  }
}

TEST(ClientAddress, ForwardedForCountsOnlyThroughTrustedProxies) {
  // The cases show the walk. The header list, with several fields joined in order, is read right
  // to left, and trusted entries are skipped. If all entries are trusted, the leftmost one wins.
  // Blank entries leave the peer itself. A non-address token such as "unknown" is returned as
  // written.
  const TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8"});
  struct Case {
    const char* peer;
    std::vector<std::string> forwarded;
    const char* client;
  } cases[] = {
      // An untrusted peer is the client, whatever it claims.
      {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      // A trusted proxy: the rightmost entry that is no trusted proxy.
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},  // a forged left entry is ignored
      {"127.0.0.1", {"198.51.100.1, 10.1.2.3"}, "198.51.100.1"},  // through a second trusted hop
      {"127.0.0.1", {"6.6.6.6", "198.51.100.1 ,10.9.9.9"}, "198.51.100.1"},  // several fields in order
      {"127.0.0.1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},  // all trusted: the furthest
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {" , "}, "127.0.0.1"},
      {"127.0.0.1", {"unknown"}, "unknown"},
      {"::ffff:127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address(from_peer(c.peer, c.forwarded), trusted), c.client) << c.peer;
  }
  // Without trusted proxies the header is never read.
  EXPECT_EQ(client_address(from_peer("127.0.0.1", {"198.51.100.1"}), TrustedProxies()), "127.0.0.1");
}

TEST(ClientAddress, KeysGroupIPv6ByItsSlash64) {
  // Addresses differing only in their last 64 bits share a key; a change in the fourth group gives
  // a new one.
  EXPECT_EQ(client_key("2001:db8:1:2::1"), client_key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(client_key("2001:db8:1:2::1"), client_key("2001:db8:1:3::1"));
  // A mapped IPv4 address keys like the plain IPv4 form, yet the all-zero addresses of the two
  // families stay distinct.
  EXPECT_EQ(client_key("198.51.100.1"), client_key("::ffff:198.51.100.1"));
  EXPECT_NE(client_key("198.51.100.1"), client_key("198.51.100.2"));
  EXPECT_NE(client_key("0.0.0.0"), client_key("::"));  // the families never share a key
  // Text that parses as no address is still usable as a key but is truncated: 500 characters
  // become 65.
  EXPECT_EQ(client_key(std::string(500, 'x')).size(), 65u);  // text that is no address is cut
}

}  // namespace
