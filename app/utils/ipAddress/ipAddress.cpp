#include "utils/ipAddress/ipAddress.hpp"

#include "utils/text/text.hpp"

namespace korvo::ipAddress {

namespace ip = boost::asio::ip;

ip::address Canonical(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<ip::address> Parse(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(text::TrimSpace(text), ec);
  if (ec) return std::nullopt;
  return Canonical(address);
}

}  // namespace korvo::ipAddress
