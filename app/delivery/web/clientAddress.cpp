/*
 * Works out which address a request is attributed to, and the key its client is counted under.
 * ClientAddress starts from the connection's peer and reads the forwarded entries only when
 * TrustedProxies contains that peer, then walks them from last to first. ClientNetwork works on
 * the address text alone and needs no request.
 */
#include "delivery/web/clientAddress.hpp"

#include <algorithm>
#include <optional>

#include "utils/ipAddress/ipAddress.hpp"

namespace korvo::web {
namespace {

namespace ip = boost::asio::ip;

using ipAddress::Canonical;
using ipAddress::Parse;

std::string_view trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The entries of every X-Forwarded-For line, in order.
std::vector<std::string_view> forwarded(const Request& req) {
  std::vector<std::string_view> entries;
  auto [first, last] = req.equal_range("X-Forwarded-For");
  for (auto field = first; field != last; ++field) {
    std::string_view value = field->value();
    // An empty value or a trailing comma still yields an entry: "a," gives "a" and "".
    for (size_t start = 0;;) {
      size_t comma = std::min(value.find(',', start), value.size());
      entries.push_back(trimmed(value.substr(start, comma - start)));
      if (comma == value.size()) break;
      start = comma + 1;
    }
  }
  return entries;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& list, std::vector<std::string>& refused) {
  for (const std::string& entry : list) {
    if (auto address = Parse(entry)) {
      addresses_.push_back(*address);
    } else {
      refused.push_back(entry);
    }
  }
}

bool TrustedProxies::Contains(const ip::address& address) const {
  return std::find(addresses_.begin(), addresses_.end(), Canonical(address)) != addresses_.end();
}

std::string ClientAddress(const ip::address& peer, const Request& req, const TrustedProxies& trusted) {
  ip::address client = Canonical(peer);
  // A peer outside the list could write anything in the header, so its entries are not even read.
  if (!trusted.Contains(client)) return client.to_string();
  std::vector<std::string_view> entries = forwarded(req);
  // From the right: each trusted proxy names the one before it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto address = Parse(*it);
    if (!address) return client.to_string();
    client = *address;
    // With P and Q trusted, peer P and entries A, B, Q, the walk passes Q and stops at B; A is
    // only what B claims.
    if (!trusted.Contains(client)) break;
  }
  return client.to_string();
}

std::string ClientNetwork(std::string_view clientIP) {
  auto address = Parse(clientIP);
  // Text that does not parse is returned unchanged, as IPv4 is.
  if (!address || address->is_v4()) return std::string(clientIP);
  auto bytes = address->to_v6().to_bytes();
  // Clears the last 8 of 16 bytes, so addresses that share their first 64 bits get the same key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace korvo::web
