// What start-up refuses, or warns about, in settings that all converted:
// values of the right kind that cannot work as given, alone or together.
#pragma once

#include <string>
#include <vector>

#include "config/binding.hpp"

namespace korvo::config {

struct Config;

// The JWT signing key's least length: HS256 wants a key of at least 256 bits
// (RFC 7518, section 3.2).
inline constexpr std::size_t kMinJWTSecretBytes = 32;

// A SERVER_PORT outside 0 to 65535; a LOG_FORMAT other than text or json;
// a MANAGEMENT_ADDR that is not
// host:port or overlaps the main address (the same port on the same host,
// an empty or wildcard host overlapping every host); DB_FALLBACK_HOSTS
// entries that are not host:port; SERVER_TRUSTED_PROXIES entries that are
// no IP address; an AUTH_JWT_SECRET of 1 to 31 bytes (empty is allowed: it
// turns sign-in off).
Faults Check(const Config& cfg);

// Settings that work but are hardly meant: a token lifetime of 0 or less,
// which issues tokens that are expired at once.
std::vector<std::string> Warnings(const Config& cfg);

}  // namespace korvo::config
