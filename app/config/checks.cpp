/*
 * Tests settings that have already been converted for range, form and clashes with one another.
 * Check adds a fault for each value it refuses and goes on, so one run reports them all, while
 * Warnings returns finished lines about values that are accepted. Both only read the record and
 * keep nothing between calls, so either can run first.
 */
#include "config/checks.hpp"

#include <fmt/format.h>

#include "config/address.hpp"
#include "config/config.hpp"
#include "utils/ipAddress/ipAddress.hpp"

namespace korvo::config {
namespace {

constexpr std::string_view kHostPort = "wanted host:port or [IPv6 address]:port, the port from 1 to 65535";

// A host that a listener takes every address of.
bool isWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

void checkManagementAddr(const ServerConfig& server, Faults& faults) {
  if (server.ManagementAddr.empty()) return;
  auto management = ParseHostPort(server.ManagementAddr);
  if (!management) {
    faults.push_back({"MANAGEMENT_ADDR", server.ManagementAddr, std::string(kHostPort)});
    // The lines below dereference management, so a failed parse must end here.
    return;
  }
  bool sameHost = management->host == server.Host || isWildcard(management->host) || isWildcard(server.Host);
  if (management->port == server.Port && sameHost) {
    faults.push_back({"MANAGEMENT_ADDR", server.ManagementAddr,
                      fmt::format("wanted an address apart from the main one ({}:{}, SERVER_HOST and SERVER_PORT)",
                                  server.Host, server.Port)});
  }
}

}  // namespace

Faults Check(const Config& cfg) {
  Faults faults;
  // The 64-bit field holds a number such as 70000 unchanged, so it is caught here. A port that did
  // not convert is still 0, which passes, so it is not reported twice.
  if (cfg.Server.Port < 0 || cfg.Server.Port > 65535) {
    faults.push_back({"SERVER_PORT", std::to_string(cfg.Server.Port), "wanted a port from 0 (any free one) to 65535"});
  }
  // The match is exact: JSON in capitals is refused, and so is an empty text.
  if (cfg.Server.LogFormat != "text" && cfg.Server.LogFormat != "json") {
    faults.push_back({"LOG_FORMAT", cfg.Server.LogFormat, "wanted text or json"});
  }
  checkManagementAddr(cfg.Server, faults);
  for (const std::string& entry : cfg.Database.FallbackHosts) {
    if (!ParseHostPort(entry)) faults.push_back({"DB_FALLBACK_HOSTS", entry, std::string(kHostPort)});
  }
  for (const std::string& entry : cfg.Server.TrustedProxies) {
    if (!ipAddress::Parse(entry)) faults.push_back({"SERVER_TRUSTED_PROXIES", entry, "wanted IP addresses"});
  }
  // Bytes are counted, not characters: 31 is a fault, 32 passes and 0 skips the test.
  if (std::size_t bytes = cfg.Auth.JWTSecret.size(); bytes > 0 && bytes < kMinJWTSecretBytes) {
    faults.push_back({"AUTH_JWT_SECRET", cfg.Auth.JWTSecret,
                      fmt::format("shorter than {} bytes: HS256 wants a key of at least 256 bits "
                                  "(RFC 7518, section 3.2); empty turns sign-in off",
                                  kMinJWTSecretBytes)});
  }
  // An earlier key still checks tokens, so it is held to the same rule.
  for (const std::string& earlier : cfg.Auth.JWTPreviousSecrets) {
    // Unlike the main secret, an empty entry is refused, as 0 is below 32.
    if (earlier.size() >= kMinJWTSecretBytes) continue;
    faults.push_back({"AUTH_JWT_PREVIOUS_SECRETS", earlier,
                      fmt::format("an entry shorter than {} bytes: each one checks access tokens as AUTH_JWT_SECRET "
                                  "does",
                                  kMinJWTSecretBytes)});
  }
  return faults;
}

std::vector<std::string> Warnings(const Config& cfg) {
  std::vector<std::string> warnings;
  auto lifetime = [&](std::string_view variable, std::int64_t seconds, std::string_view tokens) {
    // 900 adds nothing; 0 and -5 each add a line.
    if (seconds > 0) return;
    warnings.push_back(fmt::format("{} is {}: every {} is expired when issued (unset, the lifetime takes its default)",
                                   variable, seconds, tokens));
  };
  lifetime("AUTH_JWT_EXPIRATION", cfg.Auth.JWTExpiration, "access token");
  lifetime("AUTH_REFRESH_EXPIRATION", cfg.Auth.RefreshExpiration, "refresh token");
  return warnings;
}

}  // namespace korvo::config
