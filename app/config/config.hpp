// The process's settings, read once at start from the environment, after the
// ".env" file of the working directory has been merged into it. Each section
// record lists its settings once in `fields` (see config/binding.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "config/binding.hpp"

namespace korvo::config {

// ManagementAddr: host:port of the management listener (probes and
// metrics), apart from the main address; empty: none. LogFormat: "text"
// (the default) or "json". Workers: threads of the password checks' pool
// (0 or less: one per core); WorkQueue: checks that may wait for one of them
// (0 or less: 1024). TrustedProxies: addresses of the proxies whose
// X-Forwarded-For names the client; empty: the connection's peer is the
// client always. DrainDelay: how long a stop goes on serving, not ready,
// before it closes the listener (0: it closes at once). BodyBudgetMB: MiB
// of request bodies that all connections may hold at once; a body past it
// is refused with 503 unread (0 or less: no budget).
struct ServerConfig {
  std::int64_t Port{};
  std::string Host;
  std::string ManagementAddr;
  std::string LogFormat;
  std::int64_t Workers{};
  std::int64_t WorkQueue{};
  std::vector<std::string> TrustedProxies;
  std::chrono::nanoseconds DrainDelay{};
  std::int64_t BodyBudgetMB{};

  static constexpr auto fields = std::tuple{
      Field{"ManagementAddr", "MANAGEMENT_ADDR", &ServerConfig::ManagementAddr},
      Field{"LogFormat", "LOG_FORMAT,text", &ServerConfig::LogFormat},
      Field{"Port", "SERVER_PORT,3000", &ServerConfig::Port},
      Field{"Host", "SERVER_HOST,0.0.0.0", &ServerConfig::Host},
      Field{"Workers", "SERVER_WORKERS,0", &ServerConfig::Workers},
      Field{"WorkQueue", "SERVER_WORK_QUEUE,1024", &ServerConfig::WorkQueue},
      Field{"TrustedProxies", "SERVER_TRUSTED_PROXIES", &ServerConfig::TrustedProxies},
      Field{"DrainDelay", "SERVER_DRAIN_DELAY,0", &ServerConfig::DrainDelay},
      Field{"BodyBudgetMB", "SERVER_BODY_BUDGET_MB,256", &ServerConfig::BodyBudgetMB},
  };
};

struct DatabaseConfig {
  std::string Host;
  std::int64_t Port{};
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  std::int64_t MaxIdleConns{};
  std::int64_t MaxOpenConns{};
  std::chrono::nanoseconds ConnMaxLifetime{};
  // "host:port" servers tried in order when Host:Port cannot be reached.
  std::vector<std::string> FallbackHosts;
  // Statements that may wait for a connection at once, and how long each
  // may wait (0: no limit for either).
  std::int64_t MaxWaiting{};
  std::chrono::nanoseconds WaitTimeout{};

  // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local",
  // nothing escaped.
  std::string GetDSN() const;

  static constexpr auto fields = std::tuple{
      Field{"Host", "DB_HOST,localhost", &DatabaseConfig::Host},
      Field{"Port", "DB_PORT", &DatabaseConfig::Port},
      Field{"User", "DB_USER", &DatabaseConfig::User},
      Field{"Password", "DB_PASSWORD", &DatabaseConfig::Password},
      Field{"Name", "DB_NAME", &DatabaseConfig::Name},
      Field{"SSLMode", ",disable", &DatabaseConfig::SSLMode},
      Field{"MaxIdleConns", ",10", &DatabaseConfig::MaxIdleConns},
      Field{"MaxOpenConns", ",100", &DatabaseConfig::MaxOpenConns},
      Field{"ConnMaxLifetime", ",1h", &DatabaseConfig::ConnMaxLifetime},
      Field{"FallbackHosts", "DB_FALLBACK_HOSTS", &DatabaseConfig::FallbackHosts},
      Field{"MaxWaiting", "DB_MAX_WAITING,1000", &DatabaseConfig::MaxWaiting},
      Field{"WaitTimeout", "DB_WAIT_TIMEOUT,5s", &DatabaseConfig::WaitTimeout},
  };
};

// Both expirations are in seconds: 15 minutes and 30 days when unset; 0 or
// less issues tokens that are expired at once (start-up warns).
// LoginMaxFailures failed password sign-ins of one address within
// LoginWindow lock that address out, for the clients that failed on it,
// until the oldest leaves the window (0 failures: no limit);
// LoginClientMaxFailures refused sign-ins of one client address within the
// window lock that client out (0: no limit). LoginMaxAddresses addresses
// (and pairs of client and address) and LoginMaxClients clients are counted
// at most. See service/authService/loginThrottle.hpp.
// A rotated refresh token presented again more than RefreshReuseInterval
// after its rotation ends its session; RefreshSweepInterval is how often
// each instance deletes expired and ended refresh tokens and expired
// unconfirmed registrations (0 or less: never).
struct AuthConfig {
  std::string JWTSecret;
  // Earlier values of JWTSecret during a rolling change: they only check
  // access tokens signed before it and open mail sealed before it; nothing
  // new is signed or sealed with them.
  std::vector<std::string> JWTPreviousSecrets;
  std::int64_t JWTExpiration{};
  std::int64_t RefreshExpiration{};
  std::int64_t LoginMaxFailures{};
  std::chrono::nanoseconds LoginWindow{};
  std::int64_t LoginMaxAddresses{};
  std::chrono::nanoseconds RefreshReuseInterval{};
  std::chrono::nanoseconds RefreshSweepInterval{};

  bool SweepsRefreshTokens() const { return RefreshSweepInterval.count() > 0; }
  std::int64_t LoginClientMaxFailures{};
  std::int64_t LoginMaxClients{};

  static constexpr auto fields = std::tuple{
      Field{"JWTSecret", "AUTH_JWT_SECRET", &AuthConfig::JWTSecret},
      Field{"JWTPreviousSecrets", "AUTH_JWT_PREVIOUS_SECRETS", &AuthConfig::JWTPreviousSecrets},
      Field{"JWTExpiration", "AUTH_JWT_EXPIRATION,900", &AuthConfig::JWTExpiration},
      Field{"RefreshExpiration", "AUTH_REFRESH_EXPIRATION,2592000", &AuthConfig::RefreshExpiration},
      Field{"LoginMaxFailures", "AUTH_LOGIN_MAX_FAILURES,10", &AuthConfig::LoginMaxFailures},
      Field{"LoginWindow", "AUTH_LOGIN_WINDOW,15m", &AuthConfig::LoginWindow},
      Field{"LoginMaxAddresses", "AUTH_LOGIN_MAX_ADDRESSES,100000", &AuthConfig::LoginMaxAddresses},
      Field{"RefreshReuseInterval", "AUTH_REFRESH_REUSE_INTERVAL,10s", &AuthConfig::RefreshReuseInterval},
      Field{"RefreshSweepInterval", "AUTH_REFRESH_SWEEP_INTERVAL,1h", &AuthConfig::RefreshSweepInterval},
      Field{"LoginClientMaxFailures", "AUTH_LOGIN_CLIENT_MAX_FAILURES,100", &AuthConfig::LoginClientMaxFailures},
      Field{"LoginMaxClients", "AUTH_LOGIN_MAX_CLIENTS,100000", &AuthConfig::LoginMaxClients},
  };
};

// Workers and WorkQueue size the pool that calls Google's endpoints, apart
// from the password checks' (as ServerConfig's: 0 or less one per core, and
// 1024).
struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::int64_t Workers{};
  std::int64_t WorkQueue{};

  static constexpr auto fields = std::tuple{
      Field{"ClientID", "OAUTH_GOOGLE_CLIENT_ID", &GoogleOAuthConfig::ClientID},
      Field{"ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET", &GoogleOAuthConfig::ClientSecret},
      Field{"RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL", &GoogleOAuthConfig::RedirectURL},
      Field{"Scopes", "", &GoogleOAuthConfig::Scopes},
      Field{"AuthURL", "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", &GoogleOAuthConfig::AuthURL},
      Field{"TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", &GoogleOAuthConfig::TokenURL},
      Field{"UserInfoURL", "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo",
            &GoogleOAuthConfig::UserInfoURL},
      Field{"Workers", "OAUTH_GOOGLE_WORKERS,4", &GoogleOAuthConfig::Workers},
      Field{"WorkQueue", "OAUTH_GOOGLE_WORK_QUEUE,16", &GoogleOAuthConfig::WorkQueue},
  };
};

struct OAuthConfig {
  GoogleOAuthConfig Google;

  static constexpr auto fields = std::tuple{
      Field{"Google", "", &OAuthConfig::Google},
  };
};

// TranslationsRefreshInterval: how often each instance checks whether the
// translation tables changed and reloads them if so; 0 or less: never (they
// are read at start-up and on GET /api/v1/translations/reload only).
struct AppConfig {
  std::string Name;
  std::string Version;
  std::string Environment;
  std::string BaseURL;
  std::chrono::nanoseconds TranslationsRefreshInterval{};

  bool RefreshesTranslations() const { return TranslationsRefreshInterval.count() > 0; }

  static constexpr auto fields = std::tuple{
      Field{"Name", "APP_NAME,Fennick Manager", &AppConfig::Name},
      Field{"Version", "APP_VERSION,1.0.0", &AppConfig::Version},
      Field{"Environment", "APP_ENVIRONMENT,development", &AppConfig::Environment},
      Field{"BaseURL", "APP_BASE_URL,http://localhost:5173", &AppConfig::BaseURL},
      Field{"TranslationsRefreshInterval", "TRANSLATIONS_REFRESH_INTERVAL,0", &AppConfig::TranslationsRefreshInterval},
  };
};

// Empty RootCerts means the system's trusted roots for the mail server's
// certificate; otherwise exactly the roots in that PEM file. The SMTP
// exchange's waits each have a limit (RFC 5321 section 4.5.3.2's defaults):
// ConnectTimeout the TCP connect and, again, the TLS handshake;
// GreetingTimeout the server's greeting; CommandTimeout the reply to each
// command (EHLO, STARTTLS, AUTH, MAIL FROM, RCPT TO, ...); DataTimeout the
// reply to DATA; BlockTimeout each block of the message written;
// FinalTimeout the reply to the message's final dot. SendTimeout bounds all
// the waits before that final reply together (0 or less: their limits'
// sum), never the final reply itself. A failed exchange is tried again
// after RetryMinDelay, the delay doubling up to RetryMaxDelay;
// OutboxInterval is how often each instance looks for due mail in the
// outbox. ClientHourlyBudget and HourlyBudget: requests that may send mail
// to a typed-in address (registration, forgot-password) per client address
// and in total within an hour, per instance; 0 or less: no such budget.
struct EmailConfig {
  std::string SMTPHost;
  std::int64_t SMTPPort{};
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromEmail;
  std::string FromName;
  std::string AdminEmail;
  bool Enabled{};
  std::string RootCerts;
  std::chrono::nanoseconds ConnectTimeout{};
  std::chrono::nanoseconds GreetingTimeout{};
  std::chrono::nanoseconds CommandTimeout{};
  std::chrono::nanoseconds DataTimeout{};
  std::chrono::nanoseconds BlockTimeout{};
  std::chrono::nanoseconds FinalTimeout{};
  std::chrono::nanoseconds SendTimeout{};
  std::chrono::nanoseconds RetryMinDelay{};
  std::chrono::nanoseconds RetryMaxDelay{};
  std::chrono::nanoseconds OutboxInterval{};
  std::int64_t ClientHourlyBudget{};
  std::int64_t HourlyBudget{};

  static constexpr auto fields = std::tuple{
      Field{"SMTPHost", "EMAIL_SMTP_HOST,localhost", &EmailConfig::SMTPHost},
      Field{"SMTPPort", "EMAIL_SMTP_PORT,587", &EmailConfig::SMTPPort},
      Field{"SMTPUser", "EMAIL_SMTP_USER", &EmailConfig::SMTPUser},
      Field{"SMTPPassword", "EMAIL_SMTP_PASSWORD", &EmailConfig::SMTPPassword},
      Field{"FromEmail", "EMAIL_FROM,noreply@example.com", &EmailConfig::FromEmail},
      Field{"FromName", "EMAIL_FROM_NAME,Fennick Manager", &EmailConfig::FromName},
      Field{"AdminEmail", "EMAIL_ADMIN,admin@example.com", &EmailConfig::AdminEmail},
      Field{"Enabled", "EMAIL_ENABLED,false", &EmailConfig::Enabled},
      Field{"RootCerts", "EMAIL_SMTP_ROOT_CERTS", &EmailConfig::RootCerts},
      Field{"ConnectTimeout", "EMAIL_SMTP_CONNECT_TIMEOUT,30s", &EmailConfig::ConnectTimeout},
      Field{"GreetingTimeout", "EMAIL_SMTP_GREETING_TIMEOUT,5m", &EmailConfig::GreetingTimeout},
      Field{"CommandTimeout", "EMAIL_SMTP_COMMAND_TIMEOUT,5m", &EmailConfig::CommandTimeout},
      Field{"DataTimeout", "EMAIL_SMTP_DATA_TIMEOUT,2m", &EmailConfig::DataTimeout},
      Field{"BlockTimeout", "EMAIL_SMTP_BLOCK_TIMEOUT,3m", &EmailConfig::BlockTimeout},
      Field{"FinalTimeout", "EMAIL_SMTP_FINAL_TIMEOUT,10m", &EmailConfig::FinalTimeout},
      Field{"SendTimeout", "EMAIL_SMTP_TIMEOUT,0", &EmailConfig::SendTimeout},
      Field{"RetryMinDelay", "EMAIL_RETRY_MIN_DELAY,30s", &EmailConfig::RetryMinDelay},
      Field{"RetryMaxDelay", "EMAIL_RETRY_MAX_DELAY,30m", &EmailConfig::RetryMaxDelay},
      Field{"OutboxInterval", "EMAIL_OUTBOX_INTERVAL,5s", &EmailConfig::OutboxInterval},
      Field{"ClientHourlyBudget", "EMAIL_CLIENT_HOURLY_BUDGET,20", &EmailConfig::ClientHourlyBudget},
      Field{"HourlyBudget", "EMAIL_HOURLY_BUDGET,1000", &EmailConfig::HourlyBudget},
  };
};

// LanguageCacheTTL: how long a language look-up may be answered from memory
// (0 or less: never, every request reads the database).
struct I18n {
  std::vector<std::string> Langs;
  std::chrono::nanoseconds LanguageCacheTTL{};

  static constexpr auto fields = std::tuple{
      Field{"Langs", "I18N_LANGS,en,pl", &I18n::Langs},
      Field{"LanguageCacheTTL", "LANGUAGE_CACHE_TTL,0s", &I18n::LanguageCacheTTL},
  };
};

struct PdfPrinter {
  std::string ServerUrl;

  static constexpr auto fields = std::tuple{
      Field{"ServerUrl", "PDF_SERVER_URL,http://localhost:8000", &PdfPrinter::ServerUrl},
  };
};

// The client of Google's Cloud Translation service. Parent and Dataset are
// sent only when set; empty RootCerts means the system's trusted roots.
// Timeout is the deadline of each call; 0 or less sets none. Workers and
// WorkQueue size the pool the calls run on, apart from the password checks'
// (as ServerConfig's: 0 or less one per core, and 1024).
struct TranslateConfig {
  std::string CredentialsFile;
  std::string Endpoint;
  std::string RootCerts;
  std::string Parent;
  std::string Dataset;
  std::chrono::nanoseconds Timeout{};
  std::int64_t Workers{};
  std::int64_t WorkQueue{};

  static constexpr auto fields = std::tuple{
      Field{"CredentialsFile", "GOOGLE_CREDENTIALS_FILE,google-cred.json", &TranslateConfig::CredentialsFile},
      Field{"Endpoint", "GOOGLE_TRANSLATE_ENDPOINT,translate.googleapis.com:443", &TranslateConfig::Endpoint},
      Field{"RootCerts", "GOOGLE_TRANSLATE_ROOT_CERTS", &TranslateConfig::RootCerts},
      Field{"Parent", "GOOGLE_TRANSLATE_PARENT", &TranslateConfig::Parent},
      Field{"Dataset", "GOOGLE_TRANSLATE_DATASET", &TranslateConfig::Dataset},
      Field{"Timeout", "GOOGLE_TRANSLATE_TIMEOUT,120s", &TranslateConfig::Timeout},
      Field{"Workers", "GOOGLE_TRANSLATE_WORKERS,4", &TranslateConfig::Workers},
      Field{"WorkQueue", "GOOGLE_TRANSLATE_WORK_QUEUE,16", &TranslateConfig::WorkQueue},
  };
};

// The earlier versions of product texts that saves keep.
struct ProductsConfig {
  // Revisions kept per text; older ones are deleted off the save path
  // (0 or less: all are kept).
  std::int64_t RevisionsKeep{};

  static constexpr auto fields = std::tuple{
      Field{"RevisionsKeep", "PRODUCT_REVISIONS_KEEP,50", &ProductsConfig::RevisionsKeep},
  };
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  OAuthConfig OAuth;
  AppConfig App;
  EmailConfig Email;
  config::I18n I18n;
  PdfPrinter Pdf;
  TranslateConfig Translate;
  ProductsConfig Products;
};

// What loading found. The record is whole only when faults is empty:
// start-up then goes on; otherwise it reports every fault and ends. LogFormat
// is a text, which always converts, so the record says how to write those
// lines either way.
struct Loaded {
  Config cfg;
  bool dotenvFound{};
  Faults faults;
  std::vector<std::string> warnings;
};

// A new record filled from ".env" and the environment (.env first, so that
// its LOG_FORMAT applies to every line about loading), then checked (see
// config/checks.hpp). Logs nothing. Start-up loads it once, before anything
// reads a setting, and hands each part the sections it uses.
Loaded load();

}  // namespace korvo::config
