#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "../support/capture_stderr.hpp"

namespace korvo::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Every variable the loader reads, plus a wrong-case twin and the test-only ones.
constexpr const char* kVariables[] = {
    "SERVER_PORT", "SERVER_HOST", "MANAGEMENT_ADDR", "LOG_FORMAT", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_FALLBACK_HOSTS", "SSLMode",
    "MaxIdleConns", "MaxOpenConns", "ConnMaxLifetime", "AUTH_JWT_SECRET", "AUTH_JWT_EXPIRATION",
    "AUTH_REFRESH_EXPIRATION", "OAUTH_GOOGLE_CLIENT_ID", "OAUTH_GOOGLE_CLIENT_SECRET", "OAUTH_GOOGLE_REDIRECT_URL",
    "Scopes", "SCOPES", "OAUTH_GOOGLE_AUTH_URL", "OAUTH_GOOGLE_TOKEN_URL", "OAUTH_GOOGLE_USERINFO_URL", "APP_NAME",
    "APP_VERSION", "APP_ENVIRONMENT", "APP_BASE_URL", "EMAIL_SMTP_HOST", "EMAIL_SMTP_PORT", "EMAIL_SMTP_USER",
    "EMAIL_SMTP_PASSWORD", "EMAIL_FROM", "EMAIL_FROM_NAME", "EMAIL_ADMIN", "EMAIL_ENABLED", "I18N_LANGS", "LANGUAGE_CACHE_TTL",
    "PDF_SERVER_URL", "GOOGLE_CREDENTIALS_FILE", "GOOGLE_TRANSLATE_ENDPOINT", "GOOGLE_TRANSLATE_ROOT_CERTS",
    "GOOGLE_TRANSLATE_PARENT", "GOOGLE_TRANSLATE_DATASET", "GOOGLE_TRANSLATE_TIMEOUT", "AUTH_LOGIN_MAX_FAILURES",
    "AUTH_LOGIN_WINDOW", "AUTH_LOGIN_MAX_ADDRESSES", "TRANSLATIONS_REFRESH_INTERVAL", "EMAIL_SMTP_TIMEOUT", "EMAIL_RETRY_MIN_DELAY",
    "EMAIL_RETRY_MAX_DELAY", "EMAIL_OUTBOX_INTERVAL", "SERVER_WORKERS", "SERVER_WORK_QUEUE", "DB_MAX_WAITING", "DB_WAIT_TIMEOUT",
    "AUTH_REFRESH_REUSE_INTERVAL", "AUTH_REFRESH_SWEEP_INTERVAL",
    "SERVER_TRUSTED_PROXIES", "AUTH_LOGIN_CLIENT_MAX_FAILURES", "AUTH_LOGIN_MAX_CLIENTS", "EMAIL_CLIENT_HOURLY_BUDGET",
    "EMAIL_HOURLY_BUDGET", "ODD_COUNT", "ODD_IDS", "ODD_TAGS", "ODD_RATIO",
};

using test::CaptureStderr;

// The messages of the error-level entries, without time stamps.
Strings errorMessages(const std::string& log) {
  Strings messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(" ERROR "); at != std::string::npos) messages.push_back(line.substr(at + 7));
  }
  return messages;
}

// Runs each test in an empty temporary working directory with none of the
// loader's variables set; restores both afterwards.
class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    char pattern[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path cwd_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> saved_;
};

constexpr const char* kNoDotenv = "not possible to load env: open .env: No such file or directory";

void expectDefaults(const Config& c) {
  EXPECT_EQ(c.Server.Port, 3000);
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Database.Host, "localhost");
  EXPECT_EQ(c.Database.Port, 0);
  EXPECT_EQ(c.Database.User, "");
  EXPECT_EQ(c.Database.Password, "");
  EXPECT_EQ(c.Database.Name, "");
  EXPECT_EQ(c.Database.SSLMode, "disable");
  EXPECT_EQ(c.Database.MaxIdleConns, 10);
  EXPECT_EQ(c.Database.MaxOpenConns, 100);
  EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);
  EXPECT_EQ(c.Auth.JWTSecret, "");
  EXPECT_EQ(c.Auth.JWTExpiration, 0);
  EXPECT_EQ(c.Auth.RefreshExpiration, 0);
  EXPECT_EQ(c.OAuth.Google.ClientID, "");
  EXPECT_EQ(c.OAuth.Google.ClientSecret, "");
  EXPECT_EQ(c.OAuth.Google.RedirectURL, "");
  EXPECT_EQ(c.OAuth.Google.Scopes, Strings{});
  EXPECT_EQ(c.OAuth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(c.OAuth.Google.TokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(c.OAuth.Google.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");
  EXPECT_EQ(c.App.Name, "Fennick Manager");
  EXPECT_EQ(c.App.Version, "1.0.0");
  EXPECT_EQ(c.App.Environment, "development");
  EXPECT_EQ(c.App.BaseURL, "http://localhost:5173");
  EXPECT_EQ(c.App.TranslationsRefreshInterval, 0ns);
  EXPECT_EQ(c.Email.SMTPHost, "localhost");
  EXPECT_EQ(c.Email.SMTPPort, 587);
  EXPECT_EQ(c.Email.SMTPUser, "");
  EXPECT_EQ(c.Email.SMTPPassword, "");
  EXPECT_EQ(c.Email.FromEmail, "noreply@example.com");
  EXPECT_EQ(c.Email.FromName, "Fennick Manager");
  EXPECT_EQ(c.Email.AdminEmail, "admin@example.com");
  EXPECT_FALSE(c.Email.Enabled);
  EXPECT_EQ(c.Email.SendTimeout, 30s);
  EXPECT_EQ(c.Email.RetryMinDelay, 30s);
  EXPECT_EQ(c.Email.RetryMaxDelay, 30min);
  EXPECT_EQ(c.Email.OutboxInterval, 5s);
  EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
  EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");
  EXPECT_EQ(c.Translate.CredentialsFile, "google-cred.json");
  EXPECT_EQ(c.Translate.Endpoint, "translate.googleapis.com:443");
  EXPECT_EQ(c.Translate.RootCerts, "");
  EXPECT_EQ(c.Translate.Parent, "");
  EXPECT_EQ(c.Translate.Dataset, "");
  EXPECT_EQ(c.Translate.Timeout, 120s);
  EXPECT_EQ(c.Auth.LoginMaxFailures, 10);
  EXPECT_EQ(c.Auth.LoginWindow, 15min);
  EXPECT_EQ(c.Auth.LoginMaxAddresses, 100000);
  EXPECT_EQ(c.Auth.RefreshReuseInterval, 10s);
  EXPECT_EQ(c.Auth.RefreshSweepInterval, 1h);
}

struct LoadCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  const char* dotenv;  // contents of ./.env; nullptr: no file
  std::function<void(const Config&)> check;
  Strings logs;  // expected error messages, in order
};

TEST_F(ConfigEnvTest, LoadFillsSectionsAndLogsFailures) {
  const LoadCase cases[] = {
      {"nothing set", {}, nullptr, expectDefaults, {kNoDotenv}},
      {"values override defaults",
       {{"SERVER_PORT", "+8080"}, {"DB_PORT", "3306"}, {"DB_USER", "u"}, {"DB_PASSWORD", " p w "},
        {"MaxOpenConns", "-1"}, {"AUTH_JWT_EXPIRATION", "900"}, {"EMAIL_ENABLED", "True"},
        {"OAUTH_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token"}, {"GOOGLE_TRANSLATE_PARENT", "projects/p/locations/l"},
        {"GOOGLE_TRANSLATE_TIMEOUT", "1m30s"}, {"AUTH_LOGIN_MAX_FAILURES", "0"}, {"AUTH_LOGIN_WINDOW", "90s"},
        {"AUTH_LOGIN_MAX_ADDRESSES", "50"}, {"TRANSLATIONS_REFRESH_INTERVAL", "1m30s"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 8080);
         EXPECT_EQ(c.Database.Port, 3306);
         EXPECT_EQ(c.Database.User, "u");
         EXPECT_EQ(c.Database.Password, " p w ");
         EXPECT_EQ(c.Database.MaxOpenConns, -1);
         EXPECT_EQ(c.Auth.JWTExpiration, 900);
         EXPECT_TRUE(c.Email.Enabled);
         EXPECT_EQ(c.OAuth.Google.TokenURL, "http://127.0.0.1:9/token");
         EXPECT_EQ(c.Translate.Parent, "projects/p/locations/l");
         EXPECT_EQ(c.Translate.Timeout, 90s);
         EXPECT_EQ(c.Auth.LoginMaxFailures, 0);
         EXPECT_EQ(c.Auth.LoginWindow, 90s);
         EXPECT_EQ(c.Auth.LoginMaxAddresses, 50);
         EXPECT_EQ(c.App.TranslationsRefreshInterval, 90s);
       },
       {}},
      {"empty SERVER_PORT fails, no default for the rest of Server; the management settings load before it",
       {{"SERVER_PORT", ""}, {"SERVER_HOST", "127.0.0.1"}, {"MANAGEMENT_ADDR", "127.0.0.1:9300"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 0);
         EXPECT_EQ(c.Server.Host, "");
         EXPECT_EQ(c.Server.ManagementAddr, "127.0.0.1:9300");
         EXPECT_EQ(c.Server.LogFormat, "text");
         EXPECT_EQ(c.Database.Host, "localhost");
         EXPECT_EQ(c.App.Name, "Fennick Manager");
       },
       {"not possible to load env variables for server : env SERVER_PORT: invalid syntax parsing \"\" as integer"}},
      {"empty text is a value, not a default",
       {{"APP_NAME", ""}, {"I18N_LANGS", ""}, {"SSLMode", ""}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.App.Name, "");
         EXPECT_EQ(c.I18n.Langs, Strings{});
         EXPECT_EQ(c.Database.SSLMode, "");
       },
       {}},
      {"lists are split, trimmed and compacted; Scopes is case sensitive",
       {{"I18N_LANGS", " en , ,,\tpl "}, {"Scopes", "email, profile "}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
         EXPECT_EQ(c.OAuth.Google.Scopes, (Strings{"email", "profile"}));
       },
       {}},
      {"upper-case SCOPES is not read", {{"SCOPES", "email"}}, "",
       [](const Config& c) { EXPECT_EQ(c.OAuth.Google.Scopes, Strings{}); }, {}},
      {"duration with units", {{"ConnMaxLifetime", "1h30m"}}, "",
       [](const Config& c) { EXPECT_EQ(c.Database.ConnMaxLifetime, 90min); }, {}},
      {"duration without unit fails as the last Database field",
       {{"ConnMaxLifetime", "3600"}, {"DB_NAME", "shop"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Database.Name, "shop");
         EXPECT_EQ(c.Database.MaxOpenConns, 100);
       },
       {"not possible to load env variables for database : env ConnMaxLifetime: missing unit in duration \"3600\""}},
      {"refresh interval without unit fails as the last App field",
       {{"TRANSLATIONS_REFRESH_INTERVAL", "30"}, {"APP_NAME", "Shop"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.App.TranslationsRefreshInterval, 0ns);
         EXPECT_EQ(c.App.Name, "Shop");
         EXPECT_EQ(c.App.BaseURL, "http://localhost:5173");
       },
       {"not possible to load env variables for app : env TRANSLATIONS_REFRESH_INTERVAL: missing unit in duration "
        "\"30\""}},
      {"bad DB_PORT leaves the later Database fields empty",
       {{"DB_HOST", "db"}, {"DB_PORT", "0x10"}, {"DB_USER", "u"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Database.Host, "db");
         EXPECT_EQ(c.Database.Port, 0);
         EXPECT_EQ(c.Database.User, "");
         EXPECT_EQ(c.Database.SSLMode, "");
         EXPECT_EQ(c.Database.MaxIdleConns, 0);
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Server.Port, 3000);
       },
       {"not possible to load env variables for database : env DB_PORT: invalid syntax parsing \"0x10\" as integer"}},
      {"EMAIL_ENABLED=yes fails and stays false",
       {{"EMAIL_ENABLED", "yes"}},
       "",
       [](const Config& c) {
         EXPECT_FALSE(c.Email.Enabled);
         EXPECT_EQ(c.Email.AdminEmail, "admin@example.com");
       },
       {"not possible to load env variables for email : env EMAIL_ENABLED: invalid syntax parsing \"yes\" as boolean"}},
      {"each failing section is logged, in loading order",
       {{"EMAIL_SMTP_PORT", " 25"},
        {"AUTH_JWT_SECRET", "s"},
        {"AUTH_JWT_EXPIRATION", "10.5"},
        {"AUTH_REFRESH_EXPIRATION", "60"},
        {"SERVER_PORT", "9223372036854775808"},
        {"MaxIdleConns", "ten"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Auth.JWTSecret, "s");
         EXPECT_EQ(c.Auth.RefreshExpiration, 0);
         EXPECT_EQ(c.Email.SMTPHost, "localhost");
         EXPECT_EQ(c.Email.FromName, "");
         EXPECT_EQ(c.App.Environment, "development");
       },
       {"not possible to load env variables for database : env MaxIdleConns: invalid syntax parsing \"ten\" as integer",
        "not possible to load env variables for server : env SERVER_PORT: value out of range parsing "
        "\"9223372036854775808\" as integer",
        "not possible to load env variables for auth : env AUTH_JWT_EXPIRATION: invalid syntax parsing \"10.5\" as "
        "integer",
        "not possible to load env variables for email : env EMAIL_SMTP_PORT: invalid syntax parsing \" 25\" as "
        "integer"}},
      {".env fills only what the shell did not set",
       {{"SERVER_HOST", "shell-host"}, {"APP_NAME", ""}},
       "SERVER_HOST=file-host\nAPP_NAME=File App\nexport DB_NAME='shop'\nEMAIL_FROM_NAME=\"${APP_NAME} Mailer\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Host, "shell-host");
         EXPECT_EQ(c.App.Name, "");
         EXPECT_EQ(c.Database.Name, "shop");
         EXPECT_EQ(c.Email.FromName, "File App Mailer");
       },
       {}},
      {"a malformed .env applies nothing",
       {},
       "APP_NAME=File App\nnot an assignment\n",
       [](const Config& c) { EXPECT_EQ(c.App.Name, "Fennick Manager"); },
       {"not possible to load env: .env: line 2: expected NAME=VALUE or NAME: VALUE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    std::filesystem::remove(".env");
    if (c.dotenv != nullptr) std::ofstream(".env") << c.dotenv;

    Config cfg;
    std::string log = CaptureStderr([&] { cfg = load(); });
    c.check(cfg);
    EXPECT_EQ(errorMessages(log), c.logs) << log;
  }
}

// A section with member types the loader does not support.
struct Odd {
  std::uint64_t Count{};
  std::vector<std::int64_t> Ids;
  std::map<std::string, std::string> Tags;
  double Ratio{};

  static constexpr auto fields = std::tuple{
      Field{"Count", "ODD_COUNT", &Odd::Count},
      Field{"Ids", "ODD_IDS", &Odd::Ids},
      Field{"Tags", "ODD_TAGS", &Odd::Tags},
      Field{"Ratio", "ODD_RATIO", &Odd::Ratio},
  };
};

TEST_F(ConfigEnvTest, UnsupportedKindsFailOnlyWhenAValueArrives) {
  Odd odd;
  ASSERT_TRUE(loadEnv(&odd).has_value());  // nothing set, nothing to convert

  const std::pair<const char*, const char*> cases[] = {
      {"ODD_COUNT", "unsupported type uint64 for env ODD_COUNT"},
      {"ODD_IDS", "unsupported slice type int64 for env ODD_IDS"},
      {"ODD_TAGS", "unsupported type map for env ODD_TAGS"},
      {"ODD_RATIO", "unsupported type float64 for env ODD_RATIO"},
  };
  for (const auto& [variable, message] : cases) {
    ::setenv(variable, "1", 1);
    auto loaded = loadEnv(&odd);
    ::unsetenv(variable);
    ASSERT_FALSE(loaded.has_value()) << variable;
    EXPECT_EQ(loaded.error().Message(), message);
  }
}

TEST_F(ConfigEnvTest, LoadEnvWalksNestedSectionsAndRefusesOtherTargets) {
  ::setenv("OAUTH_GOOGLE_CLIENT_ID", "id", 1);
  OAuthConfig oauth;
  ASSERT_TRUE(loadEnv(&oauth).has_value());
  EXPECT_EQ(oauth.Google.ClientID, "id");
  EXPECT_EQ(oauth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");

  std::int64_t number = 0;
  EXPECT_EQ(loadEnv(&number).error().Message(), "dst must be pointer to struct");
  EXPECT_EQ(loadEnv<ServerConfig>(nullptr).error().Message(), "dst must be pointer to struct");
}

TEST(ParseEnvTag, CutsAtTheFirstComma) {
  struct Case {
    const char* binding;
    std::string_view name;
    std::optional<std::string_view> fallback;
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"SERVER_HOST", "SERVER_HOST", std::nullopt},
      {"SERVER_PORT,3000", "SERVER_PORT", "3000"},
      {",10", "", "10"},
      {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},
      {"NAME,", "NAME", ""},
  };
  for (const auto& c : cases) {
    EnvTag tag = parseEnvTag(c.binding);
    EXPECT_EQ(tag.name, c.name) << c.binding;
    EXPECT_EQ(tag.defaultValue, c.fallback) << c.binding;
  }
}

TEST(DatabaseConfig, GetDSNFillsTheFieldsUnescaped) {
  DatabaseConfig db;
  db.User = "app";
  db.Password = "p@ss:/word";
  db.Host = "db.local";
  db.Port = 3307;
  db.Name = "shop";
  EXPECT_EQ(db.GetDSN(), "app:p@ss:/word@tcp(db.local:3307)/shop?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
}  // namespace korvo::config
