#include "cmd/root.hpp"

#include "accounts/accounts.hpp"
#include "langs/langs.hpp"
#include "outbox/outboxRepo.hpp"
#include "utils/clock/clock.hpp"
#include "utils/log/log.hpp"

namespace korvo::cmd {
namespace {

std::unique_ptr<db::Database> openDatabase(const config::DatabaseConfig& cfg, const metrics::Families& families) {
  auto db = db::NewMySQLDB(cfg, families);
  if (!db) {
    log::Error("⚠️ No connection to database was possible to establish", {{"error", db.error().Message()}});
    return nullptr;
  }
  return std::move(*db);
}

langsService::LangServiceOptions langOptions(const config::Config& cfg) {
  return {.languageCacheTTL = cfg.I18n.LanguageCacheTTL, .readsMarker = cfg.App.RefreshesTranslations()};
}

}  // namespace

Root::Root(const config::Config& cfg)
    : cfg_(cfg),
      families_(registry_),
      database_(openDatabase(cfg.Database, families_)),
      langs_(langs::LangsRepo(database_.get()), langOptions(cfg), families_) {
  db::AddPoolSeries(registry_, database_.get());
}

Root::~Root() = default;

errors::Result<> Root::BuildServices() {
  openOutbox();
  accounts::AccountsRepo accounts(database_.get(), clock::SystemNow);
  if (database_) (void)accounts.MigrateRefreshTokens();
  auth_ = std::make_unique<authService::AuthService>(authService::NewAuthService(
      cfg_, emailService::NewEmailService(cfg_.Email, outbox_.get(), langs_), accounts, langs_, clock::SystemNow,
      families_));
  auto products =
      productDescriptionService::ProductDescriptionService::New(cfg_.Translate, database_.get(), langs_, families_);
  if (!products) return errors::Fail(products.error());
  productDescriptions_ = std::move(*products);
  return {};
}

// Mail is stored only with a key to seal it (derived from AUTH_JWT_SECRET)
// and a table to store it in; without either it is logged and not sent.
void Root::openOutbox() {
  if (!cfg_.Email.Enabled) return;
  if (cfg_.Auth.JWTSecret.empty()) {
    log::Error("e-mail is not sent until AUTH_JWT_SECRET is set: the outbox seals its messages with a key derived "
               "from it");
    return;
  }
  if (!database_) {
    log::Error("e-mail is not sent: the outbox needs the database");
    return;
  }
  auto refused = [](const errors::Error& err) {
    log::Error("e-mail is not sent: the outbox cannot be made ready", {{"error", err.Message()}});
  };
  if (auto ready = outbox::OutboxRepo(*database_).Migrate(); !ready) return refused(ready.error());
  auto opened = emailService::Outbox::Open(cfg_.Email, cfg_.Auth.JWTSecret, *database_, families_);
  if (!opened) return refused(opened.error());
  outbox_ = std::move(*opened);
}

web::Services Root::Services() const {
  return {.langs = langs_, .auth = *auth_, .productDescriptions = *productDescriptions_, .metrics = families_};
}

}  // namespace korvo::cmd
