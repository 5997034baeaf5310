// The application object: the route table with its chain of steps, the
// error handler, and the serve-until-signalled lifecycle.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "delivery/web/router.hpp"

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

class Server {
 public:
  static std::unique_ptr<Server> New(const config::Config& cfg);

  // Installs the chain and every route; the order is the dispatch order.
  void Setup();
  // Listens, waits for SIGINT or SIGTERM, then stops within 10 seconds.
  // A stop that does not finish in time ends the process with status 1.
  Result<> Run();

  Router& App() { return app_; }
  const config::Config& Cfg() const { return cfg_; }

 private:
  explicit Server(const config::Config& cfg);
  void serve(Ctx& c) const;

  Router app_;
  const config::Config& cfg_;
  Group api_;
  Group public_;
  Group restricted_;
};

}  // namespace korvo::web
