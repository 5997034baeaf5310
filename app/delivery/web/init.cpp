/*
 * Assembles the public web server and carries it from start to stop. Setup hangs the middleware
 * and route groups on one router; Run builds an HttpServer over that router, listens, and holds
 * its calling thread until a stop signal comes. Requests enter through serve, which wraps the
 * router's steps in metrics, a request ID and the error reply. Run and the health queries Serving
 * and Turning share one mutex-guarded reason for not serving. BlockStopSignals has to come before
 * Run and before other threads start, or a stop signal can end the process at once.
 */
#include "delivery/web/init.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "delivery/middleware/auth.hpp"
#include "delivery/middleware/cors.hpp"
#include "delivery/middleware/language.hpp"
#include "delivery/web/api/languages.hpp"
#include "delivery/web/api/public/auth.hpp"
#include "delivery/web/api/restricted/productDescription.hpp"
#include "delivery/web/api/settings.hpp"
#include "delivery/web/general/bo.hpp"
#include "delivery/web/general/favicon.hpp"
#include "delivery/web/general/health.hpp"
#include "delivery/web/general/swagger.hpp"
#include "delivery/web/httpServer.hpp"
#include "delivery/web/management.hpp"
#include "delivery/web/recovery.hpp"
#include "delivery/web/requestID.hpp"
#include "delivery/web/requestLog.hpp"
#include "utils/log/lines.hpp"
#include "utils/log/log.hpp"
#include "utils/notify/notify.hpp"

namespace korvo::web {
namespace {

// Counts from the end of the drain delay: with a DrainDelay of 5 s, a stop can take about 15 s.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// One set for BlockStopSignals and Run, since sigwait needs the signals it waits for to be blocked
// already.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Shared by the request logger and serve, so an error gets the same reply from either.
void answerError(Ctx& c, const Error& err) {
  if (!customErrorHandler(c, err)) c.Res().head.result(http::status::internal_server_error);
}

// Many idle keep-alive connections need more descriptors than the usual
// soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    // If this fails, the old limit stays and publicConnectionCap works from that.
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Descriptors kept from the public connections besides those of the
// management listener and the database pool: files sent, calls to Google,
// mail, the translation channel.
constexpr size_t kOtherDescriptors = 64;
// The database pool's share when its connections are not capped.
constexpr size_t kUncappedPoolDescriptors = 100;

// The count includes the descriptor that this listing itself opens; it is 0 when the directory
// cannot be opened.
size_t openDescriptors() {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// The public connections that the descriptor limit leaves room for, so that
// when clients take them all, probes still reach the management listener and
// statements still get a database connection: the soft limit less the
// descriptors open now and those kept for the others, but at least an eighth
// of the limit.
size_t publicConnectionCap(const config::Config& cfg) {
  size_t most = Limits{}.maxConnections;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return most;
  size_t limit = lim.rlim_cur;
  size_t pool =
      cfg.Database.MaxOpenConns > 0 ? static_cast<size_t>(cfg.Database.MaxOpenConns) : kUncappedPoolDescriptors;
  size_t reserve = openDescriptors() + Management::kMaxConnections + pool + kOtherDescriptors;
  // With a limit of 1024 and a reserve of 300, the cap is 724; with a reserve of 1000 only 24
  // would be left, so the eighth, 128, is taken. The comparison keeps the unsigned subtraction
  // from wrapping when the reserve exceeds the limit.
  return std::min(most, std::max(limit > reserve ? limit - reserve : 0, limit / 8));
}

Limits publicLimits(const config::Config& cfg) {
  Limits limits;
  limits.maxConnections = publicConnectionCap(cfg);
  // Megabytes to bytes: 64 becomes 67108864. A negative setting is raised to 0, which means no
  // budget.
  limits.bodyBudget = static_cast<size_t>(std::max<std::int64_t>(cfg.Server.BodyBudgetMB, 0)) << 20;
  return limits;
}

}  // namespace

// _exit runs no destructors and flushes no stdio buffers, so the reason and the pending log lines
// are written out first.
void AbandonStop(const Error& reason) {
  log::Print("Shutdown error: " + reason.Message());
  log::FlushLines();
  std::fflush(stdout);  // NOLINT(cert-err33-c): the process ends either way
  _exit(1);
}

// The mask is the calling thread's own, and threads it creates later inherit it.
void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection that the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): fails only for a signal number that does not exist
}

// An error without a status of its own becomes a 500; its message is sent as the "error" field of
// the JSON body.
Result<> customErrorHandler(Ctx& c, const Error& err) {
  auto status = static_cast<http::status>(err.HttpStatus().value_or(500));
  c.JSON(status, {{"error", err.Message()}});
  return {};
}

std::unique_ptr<Server> Server::New(const config::Config& cfg, metrics::Registry& registry, Services services) {
  return std::unique_ptr<Server>(new Server(cfg, registry, services));
}

Server::Server(const config::Config& cfg, metrics::Registry& registry, Services services)
    : cfg_(cfg),
      registry_(registry),
      services_(services),
      requestMetrics_(registry, app_),
      api_(app_.Sub("/api/v1")),
      public_(api_.Sub("/public")),
      restricted_(api_.Sub("/restricted")) {}

Server::~Server() = default;

void Server::Setup() {
  app_.Use(Recover);
  app_.Use(RequestLogger(app_, answerError));
  app_.Use(middleware::CORSMiddleware());
  app_.Use(middleware::LanguageMiddleware(services_.langs));

  general::InitHealth(app_, cfg_);
  general::Favicon(app_, cfg_);
  general::InitSwagger(app_);

  if (cfg_.Auth.JWTSecret.empty()) {
    log::Error("sign-in is disabled until AUTH_JWT_SECRET is set: no access token is issued or accepted");
  }
  // Added to restricted_ alone, so the sign-in routes under public_ and the language and settings
  // routes on api_ do not pass through it.
  restricted_.Use(middleware::AuthMiddleware(services_.auth));

  api::NewLangHandler(services_.langs).InitLanguage(api_);
  api::SettingsHandler{}.InitSettings(api_, cfg_);
  api::AuthHandlerRoutes(public_.Sub("/auth"), services_.auth, cfg_, services_.authMetrics);
  api::ProductDescriptionHandlerRoutes(restricted_.Sub("/product-description"), services_.productDescriptions);

  general::InitBo(app_);
}

void Server::serve(Ctx& c) {
  requestMetrics_.Measure(c, [&c] {
    c.SetRequestID(RequestIDFor(c.Req()[kRequestIDHeader]));
    log::RequestScope scope(c.RequestID());
    if (auto done = c.Next(); !done) answerError(c, done.error());
    // Set after the error reply has been made, so failed requests carry the ID too.
    c.Res().head.set(kRequestIDHeader, c.RequestID());
  });
}

Result<> Server::Serving() const {
  sync::MutexLock lock(servingMu_);
  if (notServing_) return errors::Fail(*notServing_);
  return {};
}

Result<> Server::Turning() const {
  constexpr std::chrono::seconds kStuck{5};
  // http_ is touched only once Serving succeeds: Run assigns it before clearing the reason. During
  // a drain this therefore fails as Serving does, whatever state the loops are in.
  if (auto serving = Serving(); !serving) return serving;
  return http_->LoopsTurning(kStuck);
}

void Server::notServing(std::optional<Error> reason) {
  sync::MutexLock lock(servingMu_);
  notServing_ = std::move(reason);
}

Result<> Server::Run(Management* management) {
  std::string address = fmt::format("{}:{}", cfg_.Server.Host, cfg_.Server.Port);
  log::Print(fmt::format("Starting server on {}", address));
  log::Print(fmt::format("Swagger UI available at http://{}/swagger/index.html", address));
  log::Print(fmt::format("OpenAPI JSON available at http://{}/openapi.json", address));

  // Must precede publicLimits below, which reads the soft limit to size the connection cap.
  raiseDescriptorLimit();
  std::vector<std::string> refused;
  TrustedProxies trusted(cfg_.Server.TrustedProxies, refused);
  for (const std::string& entry : refused) {
    log::Error(fmt::format("SERVER_TRUSTED_PROXIES: \"{}\" is no IP address and is not trusted", entry));
  }
  http_ = std::make_unique<HttpServer>(
      app_, [this](Ctx& c) { serve(c); }, publicLimits(cfg_), std::move(trusted),
      [this](http::verb method, unsigned status) { requestMetrics_.Refused(method, status); });
  // The two metric callbacks refer to this HttpServer, so they must not be called once it is gone.
  HttpServer& http = *http_;
  registry_.AddGauge("korvo_http_connections_open", "HTTP connections open on the public port.",
                     [&http] { return static_cast<double>(http.OpenConnections()); });
  registry_.AddCounterFunc("korvo_http_connections_accepted_total", "HTTP connections accepted on the public port.",
                           [&http] { return static_cast<double>(http.AcceptedConnections()); });
  // Checked before the cast, which would turn 65536 into 0 and so bind an arbitrary free port.
  Result<> listening = cfg_.Server.Port < 0 || cfg_.Server.Port > std::numeric_limits<std::uint16_t>::max()
                           ? errors::Fail(Error(fmt::format("listen tcp4 {}: invalid port", address)))
                           : http.Listen(cfg_.Server.Host, static_cast<std::uint16_t>(cfg_.Server.Port));
  if (!listening) {
    log::Error("Server stopped: " + listening.error().Message());
    notServing(listening.error());
    return listening;
  }
  notServing(std::nullopt);

  sigset_t set = stopSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  log::Print("Shutting down server...");
  notify::Tell("STOPPING=1");
  // Only the reported state changes here; the listener keeps accepting until Shutdown, after the
  // drain delay.
  notServing(Error("the server is stopping"));
  if (management) management->Draining();
  // Behind a balancer: requests keep coming until its health checks have
  // seen the instance not ready, and they are served as before.
  std::this_thread::sleep_for(cfg_.Server.DrainDelay);

  // A missed deadline ends the process here, so Run returns only after a failed listen or a
  // complete stop.
  if (auto stopped = http.Shutdown(kStopDeadline); !stopped) AbandonStop(stopped.error());
  log::FlushLines();
  log::Print("Server exited cleanly");
  return {};
}

}  // namespace korvo::web
