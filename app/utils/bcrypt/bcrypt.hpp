// bcrypt password hashes over libxcrypt. New hashes are in the $2a$ form;
// hashes of the $2a$, $2b$ and $2y$ forms of any cost verify, so accounts
// brought over from other systems keep working. Both operations take tens of
// milliseconds of CPU and run on the password checks' own blocking-work pool
// (utils/blocking), so both fail with errors::ErrOverloaded when its queue is
// full, and no outside service that hangs can hold them up. Given a
// histogram, each observes the CPU time of its hash in it.
#pragma once

#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::bcrypt {

using errors::Result;

inline constexpr int kDefaultCost = 10;

// Whether bcrypt takes the password whole: at most 72 bytes and no NUL
// (beyond 72 bytes it would silently ignore the rest, at a NUL silently end
// the password there).
bool Accepts(std::string_view password);
// Whether the text is a bcrypt hash of one of the forms that verify.
bool IsHash(std::string_view hash);

// Fails for a password over 72 bytes (bcrypt would silently ignore the rest)
// or holding a NUL byte (it would silently end the password there).
Result<std::string> GenerateFromPassword(std::string_view password, int cost, metrics::Histogram* timing = nullptr);

// True when hash is a bcrypt hash of password; false, without any hashing,
// for any other text and for a password that bcrypt does not accept.
Result<bool> Verify(std::string_view hash, std::string_view password, metrics::Histogram* timing = nullptr);

}  // namespace korvo::bcrypt
