// The client of a request: the peer, or what a trusted proxy forwards; and
// the network a budget counts a client by.
#include "delivery/web/clientAddress.hpp"

#include <gtest/gtest.h>

namespace korvo::web {
namespace {

namespace ip = boost::asio::ip;

// Builds the trusted list and checks that no entry was refused, so a typing error in a test's list
// is not taken for a proxy that is merely untrusted. An ASSERT would not compile here, as it
// returns without a value.
TrustedProxies trusting(const std::vector<std::string>& list) {
  std::vector<std::string> refused;
  TrustedProxies trusted(list, refused);
  EXPECT_TRUE(refused.empty());
  return trusted;
}

// Uses insert, which adds a line, where set would replace the one before. An empty list gives no
// header at all, while a list with one empty string gives an empty header line.
Request withForwarded(const std::vector<std::string>& lines) {
  Request req{http::verb::post, "/api/v1/public/auth/login", 11};
  for (const std::string& line : lines) req.insert("X-Forwarded-For", line);
  return req;
}

struct Case {
  const char* name;
  const char* peer;
  std::vector<std::string> forwarded;  // one X-Forwarded-For line each
  const char* client;
};

TEST(ClientAddress, AForwardedAddressCountsOnlyFromATrustedPeer) {
  TrustedProxies trusted = trusting({"127.0.0.1", " 10.0.0.2 ", "::ffff:10.0.0.3"});
  const Case cases[] = {
      {"no header from a proxy", "127.0.0.1", {}, "127.0.0.1"},
      {"forwarded by a proxy", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"a peer that is no proxy is the client", "198.51.100.9", {"203.0.113.7"}, "198.51.100.9"},
      {"what the client wrote itself stays left of what the proxy added",
       "127.0.0.1",
       {"1.2.3.4, 203.0.113.7"},
       "203.0.113.7"},
      {"through two trusted proxies", "127.0.0.1", {"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"lines join in order", "127.0.0.1", {"1.2.3.4", "203.0.113.7 ,10.0.0.3"}, "203.0.113.7"},
      {"only proxies: the left-most", "127.0.0.1", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},
      {"IPv6, written canonically", "127.0.0.1", {"2001:DB8:0:0::1"}, "2001:db8::1"},
      {"a mapped IPv4 address is IPv4", "127.0.0.1", {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"malformed: the peer", "127.0.0.1", {"not-an-address"}, "127.0.0.1"},
      {"with a port: the peer", "127.0.0.1", {"203.0.113.7:5555"}, "127.0.0.1"},
      {"an empty entry: the peer", "127.0.0.1", {"203.0.113.7, "}, "127.0.0.1"},
      {"an empty line: the peer", "127.0.0.1", {""}, "127.0.0.1"},
      {"malformed left of the client is never read", "127.0.0.1", {"junk, 203.0.113.7"}, "203.0.113.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(ip::make_address(c.peer), withForwarded(c.forwarded), trusted), c.client) << c.name;
  }
  EXPECT_EQ(ClientAddress(ip::make_address("127.0.0.1"), withForwarded({"203.0.113.7"}), TrustedProxies()), "127.0.0.1")
      << "nobody is trusted by default";
}

TEST(ClientAddress, EntriesThatAreNoAddressAreNotTrusted) {
  std::vector<std::string> refused;
  TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8", "proxy.local", ""}, refused);
  EXPECT_EQ(refused, (std::vector<std::string>{"10.0.0.0/8", "proxy.local", ""}));
  EXPECT_TRUE(trusted.Contains(ip::make_address("127.0.0.1")));
  EXPECT_FALSE(trusted.Contains(ip::make_address("10.0.0.1")));
}

TEST(ClientAddress, ABudgetCountsAnIPv6ClientByItsNetwork) {
  EXPECT_EQ(ClientNetwork("203.0.113.7"), "203.0.113.7");
  // The first four groups of 16 bits make up the 64 bits of the network. The next address differs
  // only in its last 64 bits, so both count against the same budget.
  EXPECT_EQ(ClientNetwork("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientNetwork("2001:db8:1:2::ffff"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientNetwork(""), "");
}

}  // namespace
}  // namespace korvo::web
