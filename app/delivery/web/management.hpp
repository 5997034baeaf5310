// The management listener: probes and metrics for load balancers,
// orchestrators and Prometheus, on an address of its own (MANAGEMENT_ADDR),
// so that nothing of it is reachable through the public port.
//
//   GET /health/live     200 while the process serves
//   GET /health/started  200 once start-up is done, else 503
//   GET /health/ready    200 when every readiness check passes and no stop
//                        is draining, else 503; {"status":"UP"|"DOWN",
//                        "checks":[{"name":...,"status":...}]}, a check
//                        that is DOWN with its "reason"
//   GET /metrics         the registry in the Prometheus text format 0.0.4
//
// It runs on one event loop of its own; a check may wait on a fiber (the
// database ping does), which leaves the loop to other probes meanwhile. It
// holds kMaxConnections at most and closes those past it as they come; a
// connection that sends no request within 2 seconds is closed, so idle
// clients keep no probe out for longer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/web/httpServer.hpp"
#include "delivery/web/requestMetrics.hpp"
#include "delivery/web/router.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::web {

struct ReadinessCheck {
  std::string name;
  // Success when up; else why not.
  std::function<Result<>()> up;
};

class Management {
 public:
  static constexpr size_t kMaxConnections = 64;
  // Route patterns counted apart: its four, and none.
  static constexpr size_t kRoutes = 5;

  // Its requests are counted in registry as korvo_management_requests_total
  // and the like, apart from the public listener's.
  Management(metrics::Registry& registry, std::vector<ReadinessCheck> checks);
  ~Management();

  // Listens on host:port.
  Result<> Listen(const std::string& host, std::uint16_t port);
  std::uint16_t Port() const;

  // Start-up is done: /health/started answers 200.
  void Started() { started_ = true; }
  // A graceful stop has begun: /health/ready answers 503 from now on.
  void Draining() { draining_ = true; }
  Result<> Shutdown(std::chrono::milliseconds deadline);

 private:
  Result<> ready(Ctx& c) const;

  const metrics::Registry& registry_;
  std::vector<ReadinessCheck> checks_;
  Router router_;
  RequestMetrics requestMetrics_;
  std::unique_ptr<HttpServer> http_;
  std::atomic<bool> started_{false};
  std::atomic<bool> draining_{false};
};

}  // namespace korvo::web
