// The korvo API server: start-up in a fixed order, then serve until SIGINT or
// SIGTERM.
#include <cstdio>

#include "cmd/flags.hpp"
#include "config/config.hpp"
#include "delivery/web/init.hpp"
#include "utils/log/log.hpp"
#include "utils/version/version.hpp"

int main(int argc, char** argv) {
  using namespace korvo;
  web::BlockStopSignals();

  // 1. Settings from the environment and .env.
  const config::Config& cfg = config::InitConfig();
  // 2. Database handle, 3. translation store, 4. language service: these
  //    steps take their places here, before the command line is read.

  // 5. The command line.
  cmd::ParseOutcome parsed = cmd::ParseCommandLine(argc, argv, stderr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  if (parsed.options.version) {
    log::Print(version::String() + "\n");
    return 0;
  }

  // 6. The application with its chain and routes.
  auto server = web::Server::New(cfg);
  server->Setup();
  // 7. Loading the interface translations takes its place here.

  // 8. Serve until stopped.
  (void)server->Run();
  return 0;
}
