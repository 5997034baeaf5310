/*
 * Serves probes and the metrics scrape from an HTTP server of its own. The constructor fills
 * router_ before Listen starts the server; each request then runs the chain inside
 * requestMetrics_, with customErrorHandler answering an error the chain returns. Started and
 * Draining only set atomic flags that the handlers read anew for each probe, so other threads may
 * call them while the loop serves.
 */
#include "delivery/web/management.hpp"

#include "delivery/web/init.hpp"

namespace korvo::web {
namespace {

using http::status;

Result<> plain(Ctx& c, bool up) {
  c.JSON(up ? status::ok : status::service_unavailable, {{"status", up ? "UP" : "DOWN"}});
  return {};
}

}  // namespace

Management::Management(metrics::Registry& registry, std::vector<ReadinessCheck> checks)
    : registry_(registry), checks_(std::move(checks)), requestMetrics_(registry, router_, "korvo_management", kRoutes) {
  router_.Add(http::verb::get, "/health/live", [](Ctx& c) { return plain(c, true); });
  router_.Add(http::verb::get, "/health/started", [this](Ctx& c) { return plain(c, started_); });
  router_.Add(http::verb::get, "/health/ready", [this](Ctx& c) { return ready(c); });
  router_.Add(http::verb::get, "/metrics", [this](Ctx& c) -> Result<> {
    c.Res().Set(status::ok, "text/plain; version=0.0.4; charset=utf-8", registry_.Scrape());
    return {};
  });
}

// http_ is declared after router_ and requestMetrics_, so it is destroyed first, while what its
// callbacks use still exists.
Management::~Management() = default;

Result<> Management::ready(Ctx& c) const {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  bool up = !draining_;
  if (draining_) checks.push_back({{"name", "draining"}, {"status", "DOWN"}});
  // Goes on after a failed check, so the reply names each one that is down: one passing and one
  // failing give 503 with both entries.
  for (const ReadinessCheck& check : checks_) {
    Result<> passed = check.up();
    up = up && passed;
    nlohmann::ordered_json entry = {{"name", check.name}, {"status", passed ? "UP" : "DOWN"}};
    if (!passed) entry["reason"] = passed.error().Message();
    checks.push_back(std::move(entry));
  }
  c.JSON(up ? status::ok : status::service_unavailable, {{"status", up ? "UP" : "DOWN"}, {"checks", checks}});
  return {};
}

Result<> Management::Listen(const std::string& host, std::uint16_t port) {
  Limits limits;
  limits.loops = 1;
  limits.maxConnections = kMaxConnections;
  // A probe sends its request at once: a connection that sends none soon,
  // or does not read its reply, gives its place to the next probe.
  limits.idleTimeout = std::chrono::seconds(2);
  limits.writeTimeout = std::chrono::seconds(5);
  http_ = std::make_unique<HttpServer>(
      router_,
      [this](Ctx& c) {
        requestMetrics_.Measure(c, [&c] {
          // Answered inside the measured call, so the reply is in place when Measure gets control
          // back.
          if (auto done = c.Next(); !done) (void)customErrorHandler(c, done.error());
        });
      },
      limits, TrustedProxies{},
      [this](http::verb method, unsigned status) { requestMetrics_.Refused(method, status); });
  return http_->Listen(host, port);
}

std::uint16_t Management::Port() const { return http_ ? http_->Port() : 0; }

// Succeeds when Listen was never called, so a caller can stop unconditionally.
Result<> Management::Shutdown(std::chrono::milliseconds deadline) {
  if (!http_) return {};
  return http_->Shutdown(deadline);
}

}  // namespace korvo::web
