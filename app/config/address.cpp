/*
 * Splits a text at its last colon and accepts it only if both halves are valid.
 */
#include "config/address.hpp"

#include <charconv>

namespace korvo::config {

std::optional<HostPort> ParseHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, "::1:80" could be an address alone or one with a port, so it is refused.
    return std::nullopt;
  }
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing text, as in "80x".
  if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), number};
}

}  // namespace korvo::config
