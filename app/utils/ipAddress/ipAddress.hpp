// The one rule by which a text names an IP address: the settings check
// (SERVER_TRUSTED_PROXIES) and the client address of a request both use it,
// so that what start-up accepts is what the server trusts.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace korvo::ipAddress {

// The address written in text, blanks around it ignored; an IPv4 address
// mapped into IPv6 comes back as IPv4. Nothing when text is no IP address.
std::optional<boost::asio::ip::address> Parse(std::string_view text);

// address, an IPv4 address mapped into IPv6 as IPv4.
boost::asio::ip::address Canonical(const boost::asio::ip::address& address);

}  // namespace korvo::ipAddress
