// Secrets from the operating system's cryptographically secure source.
#pragma once

#include <cstddef>
#include <string>

#include "utils/errors/errors.hpp"

namespace korvo::random {

// n random bytes written as 2n lowercase hexadecimal characters.
errors::Result<std::string> Hex(std::size_t n);

}  // namespace korvo::random
