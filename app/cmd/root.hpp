// The composition root: the one place that builds the process's long-lived
// parts, each once, and hands every part what it uses (a settings section,
// the database handle, the clock, the mail outbox, the metrics). Nothing
// below this layer fetches a process-wide handle, runs a schema step as a
// side effect or ends the process; the translation store is the one global.
//
// main builds it in two steps, so that the command line is read between
// them as start-up has always done: the base (metrics, database, language
// service) first, then the schema steps and the services.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "delivery/web/init.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/outbox.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"
#include "utils/metrics/korvo.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::cmd {

class Root {
 public:
  // The metrics registry with its families, the database handle (absent
  // when it cannot be opened: logged, and each operation that needs it then
  // fails on its own path) and the language service over it, with the
  // language cache and marker reads that cfg asks for. cfg must outlive it.
  explicit Root(const config::Config& cfg);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The schema steps (the refresh-token table; the outbox table when mail
  // is sent), the mail outbox (when e-mail is on, with AUTH_JWT_SECRET and a
  // database), the account service and the product description service.
  // Fails when the translation client cannot be built.
  errors::Result<> BuildServices();

  const config::Config& Cfg() const { return cfg_; }
  metrics::Registry& Registry() { return registry_; }
  const metrics::Families& Families() const { return families_; }
  const db::Database* Database() const { return database_.get(); }
  const langsService::LangService& Langs() const { return langs_; }
  // nullptr without an outbox.
  emailService::Outbox* Outbox() const { return outbox_.get(); }
  // What the chain and the routes call; only after BuildServices succeeded.
  web::Services Services() const;

 private:
  void openOutbox();

  const config::Config& cfg_;
  metrics::Registry registry_;
  metrics::Families families_;
  std::unique_ptr<db::Database> database_;
  langsService::LangService langs_;
  std::unique_ptr<emailService::Outbox> outbox_;
  std::unique_ptr<authService::AuthService> auth_;
  std::unique_ptr<productDescriptionService::ProductDescriptionService> productDescriptions_;
};

}  // namespace korvo::cmd
