// The application object: the route table with its chain of steps, the
// error handler, and the serve-until-signalled lifecycle.
#pragma once

#include <memory>
#include <optional>

#include "config/config.hpp"
#include "delivery/web/requestMetrics.hpp"
#include "delivery/web/router.hpp"
#include "service/authService/auth.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"
#include "utils/metrics/metrics.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::web {

// Blocks SIGINT and SIGTERM in the calling thread and every thread made after
// it, so that only Run's wait receives them. Call first thing in main.
void BlockStopSignals();

// Ends the process with status 1 after a stop that did not finish in time:
// logs "Shutdown error: " and the reason, flushes standard output and exits
// at once, without the exit handlers that would pull shared state from
// under threads still running.
[[noreturn]] void AbandonStop(const Error& reason);

// Answers an error left over from a request: its own status when it is an
// HTTP framework error itself, else 500; body {"error": text}.
Result<> customErrorHandler(Ctx& c, const Error& err);

class Management;
class HttpServer;

// What the chain and the routes call, made once at start-up; each must
// outlive the server.
struct Services {
  const langsService::LangService& langs;
  const authService::AuthService& auth;
  const productDescriptionService::ProductDescriptionService& productDescriptions;
  const authService::Metrics& authMetrics;
};

class Server {
 public:
  // Counts its requests and connections in registry; its routes call services.
  static std::unique_ptr<Server> New(const config::Config& cfg, metrics::Registry& registry, Services services);
  ~Server();

  // Installs the chain and every route; the order is the dispatch order.
  void Setup();
  // Listens, waits for SIGINT or SIGTERM, then goes on serving for
  // SERVER_DRAIN_DELAY and stops within 10 seconds; management, when given,
  // turns not ready as the stop begins (its caller stops it last). A stop
  // that does not finish in time ends the process with status 1. Fails at
  // once, with "Server stopped: " and the reason logged, when the listener
  // cannot be opened: a process that serves nothing must not look alive.
  Result<> Run(Management* management = nullptr);
  // Success while the listener serves; else why not (not yet, stopping, or
  // the listen failure).
  Result<> Serving() const;
  // Success while the listener serves and its event loops turn (each has
  // run its tick within the last few seconds); else why not.
  Result<> Turning() const;

  Router& App() { return app_; }
  const config::Config& Cfg() const { return cfg_; }

 private:
  Server(const config::Config& cfg, metrics::Registry& registry, Services services);
  // Answers one request: its id, the chain, its count in the metrics.
  void serve(Ctx& c);
  // Records why the listener does not serve; nothing while it does.
  void notServing(std::optional<Error> reason);

  Router app_;
  const config::Config& cfg_;
  metrics::Registry& registry_;
  Services services_;
  RequestMetrics requestMetrics_;
  std::unique_ptr<HttpServer> http_;
  mutable sync::Mutex servingMu_;
  std::optional<Error> notServing_ KORVO_GUARDED_BY(servingMu_){Error("the listener is not open yet")};
  Group api_;
  Group public_;
  Group restricted_;
};

}  // namespace korvo::web
