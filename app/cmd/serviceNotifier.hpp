// Keeps the service manager (systemd, through utils/notify) told of the
// server's state: READY=1 once every readiness check passes, the same checks
// that /health/ready answers with, and then, when the manager asks for a
// watchdog (WATCHDOG_USEC), WATCHDOG=1 every half interval while the
// server's event loops turn, so that systemd restarts a server whose loop
// is stuck. It runs on a thread of its own, since a check may wait
// for the database. STOPPING=1 is sent by the server as its stop begins.
// Without NOTIFY_SOCKET no thread starts: nobody listens.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "delivery/web/management.hpp"
#include "utils/errors/errors.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::cmd {

class ServiceNotifier {
 public:
  // Starts the thread, with NOTIFY_SOCKET set; turning tells whether the
  // server's loops turn.
  ServiceNotifier(std::vector<web::ReadinessCheck> ready, std::function<errors::Result<>()> turning);
  // Ends the thread within deadline (a check under way runs to its end).
  errors::Result<> Stop(std::chrono::milliseconds deadline) {
    return worker_ ? worker_->Stop(deadline) : errors::Result<>();
  }

 private:
  void run(std::stop_token stop);
  bool ready() const;

  std::vector<web::ReadinessCheck> ready_;
  std::function<errors::Result<>()> turning_;
  std::optional<worker::Worker> worker_;
};

}  // namespace korvo::cmd
