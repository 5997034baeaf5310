// The composition root: the one place that builds the process's long-lived
// parts, each once, and hands every part what it uses (a settings section,
// the database handle, the clock, the mail outbox, the metrics). Nothing
// below this layer fetches a process-wide handle, runs a schema step as a
// side effect or ends the process; the translation store is the one global.
//
// main builds it in steps, so that the command line is read between them
// as start-up has always done: the base (metrics, database handle, language
// service) first, then the services, then the thread that runs the steps
// that need the database (the schema steps, the first load of the
// translations) as soon as it answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "delivery/web/init.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/outbox.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"
#include "utils/metrics/metrics.hpp"
#include "utils/sync/sync.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::cmd {

class Root {
 public:
  // The metrics registry with its families, the database handle (made
  // without connecting: its pool connects whenever the database can be
  // reached, and each operation fails on its own path while it cannot) and
  // the language service over it, with the language cache and marker reads
  // that cfg asks for. cfg must outlive it.
  explicit Root(const config::Config& cfg);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The mail outbox (when e-mail is on, with AUTH_JWT_SECRET), the account
  // service and the product description service; none of them touches the
  // database here. Fails when the translation client cannot be built.
  errors::Result<> BuildServices();

  // After BuildServices: runs the steps that need the database, in order:
  // the first connection (tried once already when the root was made; one
  // line when the database first answers), the schema steps (the
  // refresh-token tables; the outbox table with an outbox), the first load
  // of the translations (one line when loaded). When all succeed at once,
  // ready runs here; else a thread of the root tries the remaining ones
  // again after 1 s, doubling up to 30 s, and runs ready once they are done.
  // What must not run before its table exists (the mail sender, the sweep)
  // is started by ready.
  void PrepareDatabase(std::function<void()> ready);
  // Ends that thread within deadline (a step under way runs to its end).
  errors::Result<> StopPreparing(std::chrono::milliseconds deadline);
  // Success once every step above is done; else why not yet (the latest
  // failure, which names no secret).
  errors::Result<> Prepared() const;

  const config::Config& Cfg() const { return cfg_; }
  metrics::Registry& Registry() { return registry_; }
  const langsService::Metrics& LangsMetrics() const { return langsMetrics_; }
  db::Database* Database() const { return database_.get(); }
  const langsService::LangService& Langs() const { return langs_; }
  // nullptr without an outbox.
  emailService::Outbox* Outbox() const { return outbox_.get(); }
  // What the chain and the routes call; only after BuildServices succeeded.
  web::Services Services() const;

 private:
  void openOutbox();
  // Runs the steps not yet done, in order, until one fails.
  errors::Result<> advance();
  // advance, after 1 s and then after twice the wait before (at most 30 s),
  // until it succeeds; then ready.
  void retry(std::stop_token stop, const std::function<void()>& ready);
  // Runs the next step not yet done.
  errors::Result<> nextStep();
  void noteFailure(const errors::Error& err);

  const config::Config& cfg_;
  metrics::Registry registry_;
  // Each layer's metric families, on registry_.
  db::Metrics dbMetrics_;
  langsService::Metrics langsMetrics_;
  emailService::Metrics mailMetrics_;
  authService::Metrics authMetrics_;
  productDescriptionService::Metrics productMetrics_;
  std::unique_ptr<db::Database> database_;
  langsService::LangService langs_;
  std::unique_ptr<emailService::Outbox> outbox_;
  std::unique_ptr<authService::AuthService> auth_;
  std::unique_ptr<productDescriptionService::ProductDescriptionService> productDescriptions_;

  // The steps done so far, in order (only the preparing thread writes).
  enum class Step { connect, schema, translations, done };
  Step step_ = Step::connect;
  mutable sync::Mutex mu_;
  // Why the steps are not done yet; nothing once they are.
  std::optional<errors::Error> notYet_ KORVO_GUARDED_BY(mu_){errors::Error("the database has not been tried yet")};
  std::optional<worker::Worker> preparing_;
};

}  // namespace korvo::cmd
