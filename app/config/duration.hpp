// Durations as text, in the notation used by the settings and the request log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::config {

// Parses an optional sign followed by one or more decimal numbers, each with
// an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"),
// e.g. "300ms", "-1.5h", "1h30m". "0" alone is accepted without a unit.
// Values outside the signed 64-bit nanosecond range are an error.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration as "72h3m0.5s", "1.5µs", "850ns" or "0s": hours, minutes
// and seconds from one second up, the largest fitting sub-second unit below,
// trailing fraction zeros dropped, a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvo::config
