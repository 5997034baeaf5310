// The korvo API server: start-up in a fixed order, then serve until SIGINT or
// SIGTERM.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cmd/check.hpp"
#include "cmd/flags.hpp"
#include "cmd/root.hpp"
#include "cmd/serviceNotifier.hpp"
#include "config/config.hpp"
#include "db/failover.hpp"
#include "delivery/web/init.hpp"
#include "delivery/web/management.hpp"
#include "service/authService/sweeper.hpp"
#include "service/emailService/outboxSender.hpp"
#include "service/langsService/refresher.hpp"
#include "utils/blocking/blocking.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/log/log.hpp"
#include "utils/metrics/process.hpp"
#include "utils/version/version.hpp"

namespace {

using namespace korvo;

// Logs what loading the settings found: one line per fault, then the status
// that ends the process (2); with none, the warnings and nothing to end.
std::optional<int> reportSettings(const config::Loaded& loaded) {
  log::UseJSON(loaded.cfg.Server.LogFormat == "json");
  if (!loaded.dotenvFound) log::Print("no .env file; settings from the environment only");
  for (const config::Fault& fault : loaded.faults) log::Error("settings: " + fault.Message());
  if (!loaded.faults.empty()) return 2;
  for (const std::string& warning : loaded.warnings) log::Print("Warning: " + warning, log::Level::Warn);
  return std::nullopt;
}

// Whether the command line asks for -check, read quietly: any fault in it is
// reported later, where start-up has always read it.
bool checkRequested(int argc, char** argv) {
  std::string ignored;
  const cmd::ParseOutcome parsed = cmd::ParseArgs(std::vector<std::string>(argv, argv + argc), ignored);
  return !parsed.exitStatus && parsed.options.check;
}

// Ready when the database's steps are done and it answers a ping, the
// translations are loaded and the main listener serves.
std::vector<web::ReadinessCheck> readinessChecks(const cmd::Root& root, const web::Server& server) {
  return {
      {"database",
       [&root]() -> errors::Result<> {
         if (auto prepared = root.Prepared(); !prepared) return prepared;
         return db::Ping(root.Cfg().Database, std::chrono::seconds(1));
       }},
      {"translations",
       []() -> errors::Result<> {
         if (i18n::TransStore().Loaded()) return {};
         return errors::Fail(errors::Error("not loaded yet"));
       }},
      {"listener", [&server] { return server.Serving(); }},
  };
}

// The management listener on MANAGEMENT_ADDR, or none when that is empty or
// cannot be listened on (logged; the server goes on without it).
std::unique_ptr<web::Management> startManagement(cmd::Root& root, const web::Server& server) {
  const config::Config& cfg = root.Cfg();
  if (cfg.Server.ManagementAddr.empty()) return nullptr;
  auto address = db::ParseServerAddress(cfg.Server.ManagementAddr);
  if (!address) {
    log::Error("no management listener: MANAGEMENT_ADDR is not host:port", {{"value", cfg.Server.ManagementAddr}});
    return nullptr;
  }
  auto management = std::make_unique<web::Management>(root.Registry(), readinessChecks(root, server));
  if (auto listening = management->Listen(address->host, static_cast<std::uint16_t>(address->port)); !listening) {
    log::Error("no management listener", {{"error", listening.error().Message()}});
    return nullptr;
  }
  log::Print(fmt::format("Management listener on {}:{} (/health/live, /health/ready, /health/started, /metrics)",
                         address->host, management->Port()));
  return management;
}

// The blocking-work pools' series, one per pool (label "pool"), and the
// mail outbox's gauge.
void addWorkSeries(cmd::Root& root) {
  metrics::Registry& registry = root.Registry();
  auto perPool = [](std::int64_t blocking::Counts::*count) {
    return [count] {
      metrics::Gauges values;
      for (blocking::Bulkhead bulkhead : blocking::kBulkheads) {
        values.push_back({{{"pool", std::string(blocking::Name(bulkhead))}},
                          static_cast<double>(blocking::Workers(bulkhead).Stats().*count)});
      }
      return values;
    };
  };
  registry.AddGauges("korvo_blocking_workers_busy", "Workers of each blocking-work pool running work.",
                     perPool(&blocking::Counts::busy));
  registry.AddGauges("korvo_blocking_queued", "Blocking work waiting for a worker of its pool.",
                     perPool(&blocking::Counts::queued));
  registry.AddCounterFuncs("korvo_blocking_refused_total", "Blocking work refused because its pool's queue was full.",
                           perPool(&blocking::Counts::refused));
  registry.AddGauge("korvo_mail_pending", "Messages in the mail outbox, as this instance's sender last counted them.",
                    [&root] {
                      emailService::Outbox* outbox = root.Outbox();
                      return outbox ? static_cast<double>(outbox->Pending()) : 0.0;
                    });
}

// Sizes and starts the blocking-work pools: the password checks' and one
// for each outside service, so that a service that hangs fills only its own.
void configureWorkers(const config::Config& cfg) {
  auto sizes = [](std::int64_t workers, std::int64_t queue) {
    return blocking::Sizes{static_cast<size_t>(std::max<std::int64_t>(workers, 0)),
                           static_cast<size_t>(std::max<std::int64_t>(queue, 0))};
  };
  blocking::Configure(blocking::Bulkhead::Passwords, sizes(cfg.Server.Workers, cfg.Server.WorkQueue));
  blocking::Configure(blocking::Bulkhead::Google, sizes(cfg.OAuth.Google.Workers, cfg.OAuth.Google.WorkQueue));
  blocking::Configure(blocking::Bulkhead::Translation, sizes(cfg.Translate.Workers, cfg.Translate.WorkQueue));
  for (blocking::Bulkhead bulkhead : blocking::kBulkheads) blocking::Workers(bulkhead);
}

// Stops a background thread, if there is one, giving what it does 5 s.
template <typename Thread>
void stopWithin5s(std::optional<Thread>& thread) {
  if (!thread) return;
  if (auto stopped = thread->Stop(std::chrono::seconds(5)); !stopped) web::AbandonStop(stopped.error());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvo;
  web::BlockStopSignals();
  // With TZ unset, glibc re-examines /etc/localtime on every local-time
  // conversion (one per date-time read from the database); naming the file
  // once keeps the same zone without that cost.
  setenv("TZ", ":/etc/localtime", 0);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  // 1. Settings from .env and the environment. Its LOG_FORMAT applies to
  //    every line from here on; nothing starts unless every setting is
  //    usable.
  const config::Loaded settings = config::load();
  //    -check reports on them instead, before anything else starts.
  if (checkRequested(argc, argv)) return cmd::RunCheck(settings, stdout, stderr);
  if (auto status = reportSettings(settings)) return *status;
  const config::Config& cfg = settings.cfg;
  //    The blocking-work pools start their workers at once, so the process
  //    has all of its threads from the start.
  configureWorkers(cfg);
  // 2. The database handle, made without connecting: while the database
  //    cannot be reached, every operation that needs it fails on its own
  //    error path.
  //    3. The (empty) translation store and 4. the language service.
  cmd::Root root(cfg);
  i18n::TransStore();

  // 5. The command line.
  cmd::ParseOutcome parsed = cmd::ParseCommandLine(argc, argv, stderr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  if (parsed.options.version) {
    log::Print(version::String() + "\n");
    return 0;
  }

  // Probes and metrics, from here on.
  version::Info build = version::GetInfo();
  metrics::AddProcessSeries(root.Registry(), build.Version, build.Commit);
  addWorkSeries(root);

  // 6. The services (the mail outbox first, which the account service
  //    stores its messages in), then the application with its chain and
  //    routes. A translation client that cannot be built ends the process.
  if (auto built = root.BuildServices(); !built) {
    log::Print(built.error().Message(), log::Level::Error);
    return 1;
  }
  auto server = web::Server::New(cfg, root.Registry(), root.Services());
  server->Setup();
  std::unique_ptr<web::Management> management = startManagement(root, *server);

  // 7. As soon as the database answers: the schema steps and the interface
  //    translations; then, with a refresh interval, the thread that keeps
  //    the translations in step with the database, with an outbox the
  //    thread that sends its mail, and with a sweep interval the thread
  //    that deletes expired and ended sessions.
  std::optional<langsService::TranslationsRefresher> refresher;
  std::optional<emailService::OutboxSender> sender;
  std::optional<authService::Sweeper> sweeper;
  root.PrepareDatabase([&] {
    if (cfg.App.RefreshesTranslations()) {
      refresher.emplace(root.Langs(), cfg.App.TranslationsRefreshInterval, root.LangsMetrics());
    }
    if (emailService::Outbox* outbox = root.Outbox()) sender.emplace(*outbox, cfg.Email.OutboxInterval);
    if (cfg.Auth.SweepsRefreshTokens()) sweeper.emplace(root.Services().auth, cfg.Auth.RefreshSweepInterval);
  });

  if (management) management->Started();
  //    Under systemd (NOTIFY_SOCKET): READY=1 once every readiness check
  //    passes, then the watchdog fed while the listener's loops turn.
  cmd::ServiceNotifier notifier(readinessChecks(root, *server), [&server] { return server->Turning(); });

  // 8. Serve until stopped; then a check, a mail or a sweep under way gets
  //    a few seconds to end (a mail cut off stays stored for the next
  //    start). A listener that could not be opened ends the process with
  //    status 1.
  int status = server->Run(management.get()) ? 0 : 1;
  if (auto stopped = notifier.Stop(std::chrono::seconds(5)); !stopped) web::AbandonStop(stopped.error());
  if (auto stopped = root.StopPreparing(std::chrono::seconds(5)); !stopped) web::AbandonStop(stopped.error());
  stopWithin5s(refresher);
  stopWithin5s(sender);
  stopWithin5s(sweeper);
  // The probes answer (not ready) until everything else has stopped.
  if (management) {
    if (auto stopped = management->Shutdown(std::chrono::seconds(5)); !stopped) web::AbandonStop(stopped.error());
  }
  // The workers end here, before the libraries they used (OpenSSL, gRPC) are
  // torn down at exit.
  for (blocking::Bulkhead bulkhead : blocking::kBulkheads) blocking::Workers(bulkhead).Stop();
  return status;
}
