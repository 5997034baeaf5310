// The address of the client a request comes from: the connection's peer,
// or, only when that peer is a trusted proxy, the address the proxy forwards
// in X-Forwarded-For: the right-most entry that is not itself a trusted
// proxy (the left-most one when all are). A forwarded entry that is no IP
// address leaves the peer as the client. Addresses are written in their
// canonical form, an IPv4 address mapped into IPv6 as IPv4.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/web/context.hpp"

namespace korvo::web {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // The addresses of list; refused gets the entries that are none.
  TrustedProxies(const std::vector<std::string>& list, std::vector<std::string>& refused);

  bool Empty() const { return addresses_.empty(); }
  bool Contains(const boost::asio::ip::address& address) const;

 private:
  std::vector<boost::asio::ip::address> addresses_;
};

// The client of req that came from peer.
std::string ClientAddress(const boost::asio::ip::address& peer, const Request& req, const TrustedProxies& trusted);

// What a budget counts a client by: an IPv4 address whole, an IPv6 address
// by its /64 network, which one subscriber usually holds all of.
std::string ClientNetwork(std::string_view clientIP);

}  // namespace korvo::web
