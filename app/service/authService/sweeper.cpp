/*
 * Calls AuthService::Sweep at a fixed interval on a worker thread.
 */
#include "service/authService/sweeper.hpp"

namespace korvo::authService {

// worker_ is declared last, so its thread starts with service_ and interval_ already set.
Sweeper::Sweeper(const AuthService& service, std::chrono::nanoseconds interval)
    : service_(service), interval_(interval), worker_("the session sweep", [this](std::stop_token stop) {
        worker::RunEvery(stop, interval_, [this] { service_.Sweep(); });
      }) {}

}  // namespace korvo::authService
