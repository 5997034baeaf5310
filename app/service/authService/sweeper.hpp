// Keeps the session tables bounded: a thread of its own calls
// AuthService::Sweep every AUTH_REFRESH_SWEEP_INTERVAL, which deletes
// expired and ended refresh tokens, sessions left without any and
// registrations never confirmed whose token has expired. Every
// instance runs one; the deletes are idempotent, so instances that sweep at
// the same time only share the work. Start-up makes it when the interval is
// above 0 and there is a database.
#pragma once

#include <chrono>

#include "service/authService/auth.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::authService {

class Sweeper {
 public:
  // Starts the thread; the first sweep comes one interval from now.
  Sweeper(const AuthService& service, std::chrono::nanoseconds interval);

  // Ends the thread: a wait between sweeps ends at once, a sweep under way
  // runs to its end. Fails when it has not ended within deadline; it then
  // runs on.
  Result<> Stop(std::chrono::milliseconds deadline) { return worker_.Stop(deadline); }

 private:
  const AuthService& service_;
  std::chrono::nanoseconds interval_;
  worker::Worker worker_;
};

}  // namespace korvo::authService
