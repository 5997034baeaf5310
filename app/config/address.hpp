// "host:port" texts of the settings (MANAGEMENT_ADDR, DB_FALLBACK_HOSTS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::config {

struct HostPort {
  std::string host;
  std::int64_t port = 0;
};

// "host:port", or "[v6 address]:port"; the host not empty, the port from 1
// to 65535. Nothing for any other text.
std::optional<HostPort> ParseHostPort(std::string_view text);

}  // namespace korvo::config
