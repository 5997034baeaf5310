// The wall clock as a dependency. Units that stamp or compare date-times
// (expiry, created_at, last login) take a Clock, so that start-up gives them
// the system clock and a test can give them one it sets.
#pragma once

#include <chrono>
#include <functional>

namespace korvo::clock {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

inline Time SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace korvo::clock
