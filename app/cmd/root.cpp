/*
 * Builds the long-lived parts and takes the database through its preparation as a small state
 * machine. nextStep does one step and moves step_ on only when it succeeds; advance repeats that
 * until done or failed; retry repeats advance on a worker thread. Failures go to noteFailure,
 * which keeps the latest in notYet_ for Prepared to read under mu_. step_ has no lock: the calling
 * thread uses it until the worker starts, and the worker alone from then on.
 */
#include "cmd/root.hpp"

#include <algorithm>

#include "accounts/accounts.hpp"
#include "langs/langs.hpp"
#include "outbox/outboxRepo.hpp"
#include "products/revisions.hpp"
#include "utils/clock/clock.hpp"
#include "utils/log/log.hpp"

namespace korvo::cmd {
namespace {

constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{30};

langsService::LangServiceOptions langOptions(const config::Config& cfg) {
  // The marker is read under the same condition that makes main start the refresher thread.
  return {.languageCacheTTL = cfg.I18n.LanguageCacheTTL, .readsMarker = cfg.App.RefreshesTranslations()};
}

}  // namespace

// Members are initialized in the order the class declares them, so the registry exists before the
// metric families on it, and the database handle before the language service. They are destroyed
// in reverse: the worker goes first and the handle outlives the services. The body tries a single
// step, not all of them, because the schema step depends on outbox_, which BuildServices fills
// later.
Root::Root(const config::Config& cfg)
    : cfg_(cfg),
      dbMetrics_(registry_),
      langsMetrics_(registry_),
      mailMetrics_(registry_),
      authMetrics_(registry_),
      productMetrics_(registry_),
      database_(db::Open(cfg.Database, dbMetrics_)),
      langs_(langs::LangsRepo(database_.get()), langOptions(cfg), langsMetrics_) {
  db::AddPoolSeries(registry_, database_.get());
  // The first connection is tried here, at once, as start-up always has.
  if (auto first = nextStep(); !first) noteFailure(first.error());
}

Root::~Root() = default;

errors::Result<> Root::BuildServices() {
  // This comes first because the e-mail service is given the outbox pointer as it is now, null if
  // none was opened.
  openOutbox();
  auth_ = std::make_unique<authService::AuthService>(authService::NewAuthService(
      cfg_, emailService::NewEmailService(cfg_.Email, outbox_.get(), langs_),
      accounts::AccountsRepo(database_.get(), clock::SystemNow), langs_, clock::SystemNow, authMetrics_));
  auto products = productDescriptionService::ProductDescriptionService::New(cfg_.Translate, cfg_.Products,
                                                                            database_.get(), langs_, productMetrics_);
  // On this path auth_ is built but productDescriptions_ is still null, and Services would
  // dereference it.
  if (!products) return errors::Fail(products.error());
  productDescriptions_ = std::move(*products);
  return {};
}

// Mail is stored only with a key to seal it (derived from AUTH_JWT_SECRET);
// without one it is logged and not sent. Its table is made ready with the
// other schema steps, before the sender starts.
void Root::openOutbox() {
  // Each early return here leaves outbox_ null and start-up goes on; the schema step then skips
  // the outbox table.
  if (!cfg_.Email.Enabled) return;
  if (cfg_.Auth.JWTSecret.empty()) {
    log::Error(
        "e-mail is not sent until AUTH_JWT_SECRET is set: the outbox seals its messages with a key derived "
        "from it");
    return;
  }
  auto opened = emailService::Outbox::Open(cfg_.Email, cfg_.Auth.JWTSecret, *database_, mailMetrics_,
                                           cfg_.Auth.JWTPreviousSecrets);
  if (!opened) {
    log::Error("e-mail is not sent: the outbox cannot be made ready", {{"error", opened.error().Message()}});
    return;
  }
  outbox_ = std::move(*opened);
}

// ready runs on the calling thread if all steps succeed at once, otherwise on the worker. What it
// captures must therefore stay valid until that worker has ended.
void Root::PrepareDatabase(std::function<void()> ready) {
  if (auto done = advance(); !done) {
    noteFailure(done.error());
    preparing_.emplace("preparing the database",
                       [this, ready = std::move(ready)](std::stop_token stop) { retry(stop, ready); });
    return;
  }
  ready();
}

errors::Result<> Root::StopPreparing(std::chrono::milliseconds deadline) {
  if (!preparing_) return {};
  return preparing_->Stop(deadline);
}

errors::Result<> Root::Prepared() const {
  sync::MutexLock lock(mu_);
  if (notYet_) return errors::Fail(*notYet_);
  return {};
}

void Root::retry(std::stop_token stop, const std::function<void()>& ready) {
  // The pause comes before the attempt, since one has just failed. The waits are 1, 2, 4, 8 and 16
  // s, then 30 s each time, because 32 is cut to the limit.
  for (std::chrono::nanoseconds wait = kFirstRetry; worker::Pause(stop, wait);
       wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestRetry)) {
    auto done = advance();
    // advance has already cleared notYet_, so Prepared can report success shortly before ready has
    // finished.
    if (done) return ready();
    noteFailure(done.error());
  }
}

errors::Result<> Root::advance() {
  // Work resumes at the step that failed; those completed earlier are not run again.
  while (step_ != Step::done) {
    if (auto done = nextStep(); !done) return done;
  }
  // The lock is taken only after the steps, so Prepared never waits for a database operation.
  sync::MutexLock lock(mu_);
  notYet_.reset();
  return {};
}

errors::Result<> Root::nextStep() {
  switch (step_) {
    case Step::connect:
      if (auto reached = db::Reach(*database_); !reached) return reached;
      step_ = Step::schema;
      return {};
    case Step::schema:
      // step_ moves on only after all the migrations here. If a later one fails, the next attempt
      // starts again from this one, so each must tolerate being repeated.
      if (auto migrated = accounts::AccountsRepo(database_.get(), clock::SystemNow).MigrateRefreshTokens(); !migrated) {
        return migrated;
      }
      if (outbox_) {
        if (auto migrated = outbox::OutboxRepo(*database_).Migrate(); !migrated) return migrated;
      }
      if (auto migrated = products::RevisionsRepo(database_.get()).Migrate(); !migrated) return migrated;
      step_ = Step::translations;
      return {};
    case Step::translations:
      if (auto loaded = langs_.LoadTranslations(); !loaded) {
        return errors::Fail(errors::Error::Wrap("Failed to load translations on startup: %w", loaded.error()));
      }
      log::Print("Translations loaded successfully on startup");
      step_ = Step::done;
      return {};
    case Step::done: return {};
  }
  return {};
}

// The first failure of each kind is logged; the retries of the same one are
// not, and readiness names the latest.
void Root::noteFailure(const errors::Error& err) {
  sync::MutexLock lock(mu_);
  // Compared before notYet_ is overwritten, and with the latest message only: failures A, A, B, A
  // log three lines.
  bool repeated = notYet_ && notYet_->Message() == err.Message();
  notYet_ = err;
  if (repeated) return;
  if (step_ == Step::connect) {
    log::Error("⚠️ No connection to database was possible to establish", {{"error", err.Message()}});
  } else {
    log::Error("the database is not ready yet; tried again shortly", {{"error", err.Message()}});
  }
}

web::Services Root::Services() const {
  return {.langs = langs_, .auth = *auth_, .productDescriptions = *productDescriptions_, .authMetrics = authMetrics_};
}

}  // namespace korvo::cmd
