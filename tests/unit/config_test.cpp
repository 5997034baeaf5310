/*
 * Checks how settings travel from the process environment and an optional .env file into the
 * sections of Config, and how values that do not convert, or convert but cannot work, come back as
 * faults. The loading tests share a fixture that clears the environment and moves into an empty
 * directory, because both are state of the whole process and load() reads .env from the working
 * directory. Tables of cases compare the values reached and the exact fault texts in order. The
 * later tests need no environment: they fill a Config by hand, or call the small helpers for
 * faults, bindings and the connection string directly.
 */
#include "config/config.hpp"

#include "config/checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace korvo::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Every variable the loader reads, plus a wrong-case twin and the test-only ones.
constexpr const char* kVariables[] = {
    "SERVER_PORT",
    "SERVER_HOST",
    "MANAGEMENT_ADDR",
    "LOG_FORMAT",
    "DB_HOST",
    "DB_PORT",
    "DB_USER",
    "DB_PASSWORD",
    "DB_NAME",
    "DB_FALLBACK_HOSTS",
    "SSLMode",
    "MaxIdleConns",
    "MaxOpenConns",
    "ConnMaxLifetime",
    "AUTH_JWT_SECRET",
    "AUTH_JWT_EXPIRATION",
    "AUTH_REFRESH_EXPIRATION",
    "OAUTH_GOOGLE_CLIENT_ID",
    "OAUTH_GOOGLE_CLIENT_SECRET",
    "OAUTH_GOOGLE_REDIRECT_URL",
    "Scopes",
    "SCOPES",
    "OAUTH_GOOGLE_AUTH_URL",
    "OAUTH_GOOGLE_TOKEN_URL",
    "OAUTH_GOOGLE_USERINFO_URL",
    "APP_NAME",
    "APP_VERSION",
    "APP_ENVIRONMENT",
    "APP_BASE_URL",
    "EMAIL_SMTP_HOST",
    "EMAIL_SMTP_PORT",
    "EMAIL_SMTP_USER",
    "EMAIL_SMTP_PASSWORD",
    "EMAIL_FROM",
    "EMAIL_FROM_NAME",
    "EMAIL_ADMIN",
    "EMAIL_ENABLED",
    "I18N_LANGS",
    "LANGUAGE_CACHE_TTL",
    "PDF_SERVER_URL",
    "GOOGLE_CREDENTIALS_FILE",
    "GOOGLE_TRANSLATE_ENDPOINT",
    "GOOGLE_TRANSLATE_ROOT_CERTS",
    "GOOGLE_TRANSLATE_PARENT",
    "GOOGLE_TRANSLATE_DATASET",
    "GOOGLE_TRANSLATE_TIMEOUT",
    "AUTH_LOGIN_MAX_FAILURES",
    "AUTH_LOGIN_WINDOW",
    "AUTH_LOGIN_MAX_ADDRESSES",
    "TRANSLATIONS_REFRESH_INTERVAL",
    "EMAIL_SMTP_TIMEOUT",
    "EMAIL_SMTP_CONNECT_TIMEOUT",
    "EMAIL_SMTP_GREETING_TIMEOUT",
    "EMAIL_SMTP_COMMAND_TIMEOUT",
    "EMAIL_SMTP_DATA_TIMEOUT",
    "EMAIL_SMTP_BLOCK_TIMEOUT",
    "EMAIL_SMTP_FINAL_TIMEOUT",
    "EMAIL_RETRY_MIN_DELAY",
    "EMAIL_RETRY_MAX_DELAY",
    "EMAIL_OUTBOX_INTERVAL",
    "SERVER_WORKERS",
    "SERVER_WORK_QUEUE",
    "DB_MAX_WAITING",
    "DB_WAIT_TIMEOUT",
    "AUTH_REFRESH_REUSE_INTERVAL",
    "AUTH_REFRESH_SWEEP_INTERVAL",
    "OAUTH_GOOGLE_WORKERS",
    "OAUTH_GOOGLE_WORK_QUEUE",
    "GOOGLE_TRANSLATE_WORKERS",
    "GOOGLE_TRANSLATE_WORK_QUEUE",
    "SERVER_TRUSTED_PROXIES",
    "AUTH_LOGIN_CLIENT_MAX_FAILURES",
    "AUTH_LOGIN_MAX_CLIENTS",
    "EMAIL_CLIENT_HOURLY_BUDGET",
    "EMAIL_HOURLY_BUDGET",
    "ODD_COUNT",
    "ODD_IDS",
    "ODD_TAGS",
    "ODD_RATIO",
    "SERVER_BODY_BUDGET_MB",
    "PRODUCT_REVISIONS_KEEP",
};

// Reduces faults to their texts and keeps their order, so that one comparison covers wording,
// number and order.
Strings messages(const Faults& faults) {
  Strings out;
  for (const Fault& fault : faults) out.push_back(fault.Message());
  return out;
}

// Runs each test in an empty temporary working directory with none of the
// loader's variables set; restores both afterwards.
class ConfigEnvTest : public ::testing::Test {
 protected:
  // The steps depend on their order: the old directory is noted before leaving it, and a variable
  // is copied before it is cleared.
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // characters.
    char pattern[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    for (const char* name : kVariables) {
      // The value is copied at once, since the pointer from getenv need not stay valid after
      // unsetenv. A variable set to an empty text is saved too, as only a null pointer means
      // unset.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Everything is cleared first, so a variable that a test set but the caller never had does not
    // stay behind; then the saved ones return.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // Leaves the temporary directory before removing it, so the process does not go on with a
    // working directory that is gone.
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path cwd_;
  std::filesystem::path dir_;
  // Holds just the variables that were set before the test. One missing here stays unset after
  // TearDown.
  std::map<std::string, std::string> saved_;
};

// The expected result when no variable and no .env exist. A change to a default in the loader's
// bindings has to be made here as well.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.Server.Port, 3000);
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Database.Host, "localhost");
  // The database port is 0 when it is not given. A faulty port leaves 0 too, so the value alone
  // does not tell the two apart.
  EXPECT_EQ(c.Database.Port, 0);
  EXPECT_EQ(c.Database.User, "");
  EXPECT_EQ(c.Database.Password, "");
  EXPECT_EQ(c.Database.Name, "");
  EXPECT_EQ(c.Database.SSLMode, "disable");
  EXPECT_EQ(c.Database.MaxIdleConns, 10);
  EXPECT_EQ(c.Database.MaxOpenConns, 100);
  // Durations compare by length and not by unit, so a default written as 60 minutes or 3600
  // seconds would pass here as well.
  EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);
  EXPECT_EQ(c.Auth.JWTSecret, "");
  // These two lifetimes are plain whole numbers, unlike the durations around them: a case below
  // gives "15m" for this one and expects a fault.
  EXPECT_EQ(c.Auth.JWTExpiration, 900);
  EXPECT_EQ(c.Auth.RefreshExpiration, 2592000);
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
  EXPECT_EQ(c.Email.ConnectTimeout, 30s);
  EXPECT_EQ(c.Email.GreetingTimeout, 5min);
  EXPECT_EQ(c.Email.CommandTimeout, 5min);
  EXPECT_EQ(c.Email.DataTimeout, 2min);
  EXPECT_EQ(c.Email.BlockTimeout, 3min);
  EXPECT_EQ(c.Email.FinalTimeout, 10min);
  EXPECT_EQ(c.Email.SendTimeout, 0s);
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

// One row of the loading table: the surroundings to set up, what to check in the result, and the
// faults to expect.
struct LoadCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  // A null pointer and an empty text differ: the first leaves no file, the second an empty one
  // that still counts as found.
  const char* dotenv;  // contents of ./.env; nullptr: no file
  // Also runs in rows that expect faults, because load() returns a config with the good settings
  // filled in even then.
  std::function<void(const Config&)> check;
  Strings faults;  // expected, in order
};

// These two texts must match the loader's wording exactly, as the messages are compared whole.
constexpr const char* kWholeNumber = "wanted a whole number: decimal digits with an optional sign, within 64 bits";
constexpr const char* kDuration = "wanted a duration with units, such as 300ms, 90s, 15m or 1h30m (0 alone needs none)";

// The caller writes the setting with its quoted value, so DB_PORT="0x10" and kWholeNumber give
// DB_PORT="0x10": wanted a whole number and so on.
std::string fault(const std::string& setting, const char* wanted) { return setting + ": " + wanted; }

TEST_F(ConfigEnvTest, LoadFillsSectionsAndReportsEveryFault) {
  const LoadCase cases[] = {
      {"nothing set", {}, nullptr, expectDefaults, {}},
      {"values override defaults",
       {{"SERVER_PORT", "+8080"},
        {"DB_PORT", "3306"},
        {"DB_USER", "u"},
        {"DB_PASSWORD", " p w "},
        {"MaxOpenConns", "-1"},
        {"AUTH_JWT_EXPIRATION", "60"},
        {"EMAIL_ENABLED", "True"},
        {"OAUTH_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token"},
        {"GOOGLE_TRANSLATE_PARENT", "projects/p/locations/l"},
        {"GOOGLE_TRANSLATE_TIMEOUT", "1m30s"},
        {"AUTH_LOGIN_MAX_FAILURES", "0"},
        {"AUTH_LOGIN_WINDOW", "90s"},
        {"AUTH_LOGIN_MAX_ADDRESSES", "50"},
        {"TRANSLATIONS_REFRESH_INTERVAL", "1m30s"}},
       "",
       [](const Config& c) {
         // The variable holds "+8080", so a leading plus sign is accepted.
         EXPECT_EQ(c.Server.Port, 8080);
         EXPECT_EQ(c.Database.Port, 3306);
         EXPECT_EQ(c.Database.User, "u");
         // Text is taken as it stands, with the spaces around it. Only the entries of lists are
         // trimmed.
         EXPECT_EQ(c.Database.Password, " p w ");
         // A negative number converts like any other; the loader sets no lower bound here.
         EXPECT_EQ(c.Database.MaxOpenConns, -1);
         EXPECT_EQ(c.Auth.JWTExpiration, 60);
         EXPECT_TRUE(c.Email.Enabled);
         EXPECT_EQ(c.OAuth.Google.TokenURL, "http://127.0.0.1:9/token");
         EXPECT_EQ(c.Translate.Parent, "projects/p/locations/l");
         // 1m30s is 60 + 30 seconds.
         EXPECT_EQ(c.Translate.Timeout, 90s);
         EXPECT_EQ(c.Auth.LoginMaxFailures, 0);
         EXPECT_EQ(c.Auth.LoginWindow, 90s);
         EXPECT_EQ(c.Auth.LoginMaxAddresses, 50);
         EXPECT_EQ(c.App.TranslationsRefreshInterval, 90s);
       },
       {}},
      {"empty SERVER_PORT is a fault, not the default; the rest of Server loads",
       {{"SERVER_PORT", ""}, {"SERVER_HOST", "127.0.0.1"}, {"MANAGEMENT_ADDR", "127.0.0.1:9300"}},
       "",
       [](const Config& c) {
         // The variable is set, though empty, so the default of 3000 does not step in. The text is
         // no number, and the field keeps 0.
         EXPECT_EQ(c.Server.Port, 0);
         EXPECT_EQ(c.Server.Host, "127.0.0.1");
         EXPECT_EQ(c.Server.ManagementAddr, "127.0.0.1:9300");
         EXPECT_EQ(c.Server.LogFormat, "text");
         EXPECT_EQ(c.Server.WorkQueue, 1024);
         EXPECT_EQ(c.Server.BodyBudgetMB, 256);
         EXPECT_EQ(c.Database.Host, "localhost");
         EXPECT_EQ(c.App.Name, "Fennick Manager");
       },
       {fault("SERVER_PORT=\"\"", kWholeNumber)}},
      {"empty text is a value, not a default",
       {{"APP_NAME", ""}, {"I18N_LANGS", ""}, {"SSLMode", ""}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.App.Name, "");
         // Being set keeps the default of en and pl away, and splitting an empty text leaves no
         // entries.
         EXPECT_EQ(c.I18n.Langs, Strings{});
         EXPECT_EQ(c.Database.SSLMode, "");
       },
       {}},
      {"lists are split, trimmed and compacted; Scopes is case sensitive",
       {{"I18N_LANGS", " en , ,,\tpl "}, {"Scopes", "email, profile "}},
       "",
       [](const Config& c) {
         // The text splits at its commas into " en ", " ", "" and a tab with "pl ". Trimming gives
         // en, two empty entries and pl, and the empty ones are dropped.
         EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
         EXPECT_EQ(c.OAuth.Google.Scopes, (Strings{"email", "profile"}));
       },
       {}},
      {"upper-case SCOPES is not read",
       {{"SCOPES", "email"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.OAuth.Google.Scopes, Strings{}); },
       {}},
      {"duration with units",
       {{"ConnMaxLifetime", "1h30m"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Database.ConnMaxLifetime, 90min); },
       {}},
      {"a duration without unit is a fault; the fallback hosts after it load",
       {{"ConnMaxLifetime", "3600"}, {"DB_NAME", "shop"}, {"DB_FALLBACK_HOSTS", "db2:3306"}},
       "",
       [](const Config& c) {
         // After a fault the field is left at zero and does not take its default of one hour, so a
         // caller that ignored the faults would run with 0.
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Database.Name, "shop");
         EXPECT_EQ(c.Database.MaxOpenConns, 100);
         // The fallback hosts load after the faulty duration, which shows that a fault does not
         // end the walk through a section.
         EXPECT_EQ(c.Database.FallbackHosts, Strings{"db2:3306"});
         EXPECT_EQ(c.Database.WaitTimeout, 5s);
       },
       {fault("ConnMaxLifetime=\"3600\"", kDuration)}},
      {"a refresh interval without unit is a fault",
       {{"TRANSLATIONS_REFRESH_INTERVAL", "30"}, {"APP_NAME", "Shop"}},
       "",
       [](const Config& c) {
         // Zero is the default as well, so only the fault shows that the given value was refused.
         EXPECT_EQ(c.App.TranslationsRefreshInterval, 0ns);
         EXPECT_EQ(c.App.Name, "Shop");
       },
       {fault("TRANSLATIONS_REFRESH_INTERVAL=\"30\"", kDuration)}},
      {"a bad DB_PORT leaves only itself empty",
       {{"DB_HOST", "db"}, {"DB_PORT", "0x10"}, {"DB_USER", "u"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Database.Host, "db");
         // The hexadecimal form is refused as a whole; reading "0x10" up to the x would also give
         // 0, but without a fault.
         EXPECT_EQ(c.Database.Port, 0);
         EXPECT_EQ(c.Database.User, "u");
         EXPECT_EQ(c.Database.SSLMode, "disable");
         EXPECT_EQ(c.Database.MaxIdleConns, 10);
         EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);
       },
       {fault("DB_PORT=\"0x10\"", kWholeNumber)}},
      {"EMAIL_ENABLED=yes is a fault",
       {{"EMAIL_ENABLED", "yes"}},
       "",
       [](const Config& c) {
         // False is the default too, so the expected fault is what proves "yes" was not quietly
         // read as false.
         EXPECT_FALSE(c.Email.Enabled);
         EXPECT_EQ(c.Email.AdminEmail, "admin@example.com");
       },
       {fault("EMAIL_ENABLED=\"yes\"", "wanted true or false (or 1, t, T, TRUE, True / 0, f, F, FALSE, False)")}},
      {"every fault is reported, in loading order, the checks last",
       {{"EMAIL_SMTP_PORT", "25a"},
        {"AUTH_JWT_SECRET", "s"},
        {"AUTH_JWT_EXPIRATION", "15m"},
        {"AUTH_LOGIN_WINDOW", "15"},
        {"AUTH_REFRESH_EXPIRATION", "60"},
        {"SERVER_PORT", "9223372036854775808"},
        {"MaxIdleConns", "ten"}},
       "",
       [](const Config& c) {
         // The key is too short and brings the last fault, yet it is still stored: checks report
         // on values and do not clear them. The variables are set in another order than the
         // expected faults, which run database, server, auth, email. So the order comes from
         // loading and not from the environment. The port is 9223372036854775808, one more than a
         // signed 64-bit number can hold.
         EXPECT_EQ(c.Auth.JWTSecret, "s");
         EXPECT_EQ(c.Auth.RefreshExpiration, 60);
         EXPECT_EQ(c.Auth.LoginMaxFailures, 10);
         EXPECT_EQ(c.Email.SMTPHost, "localhost");
         EXPECT_EQ(c.Email.FromName, "Fennick Manager");
         EXPECT_EQ(c.App.Environment, "development");
       },
       {fault("MaxIdleConns=\"ten\"", kWholeNumber), fault("SERVER_PORT=\"9223372036854775808\"", kWholeNumber),
        fault("AUTH_JWT_EXPIRATION=\"15m\"", kWholeNumber), fault("AUTH_LOGIN_WINDOW=\"15\"", kDuration),
        fault("EMAIL_SMTP_PORT=\"25a\"", kWholeNumber),
        "AUTH_JWT_SECRET=(hidden): shorter than 32 bytes: HS256 wants a key of at least 256 bits (RFC 7518, "
        "section 3.2); empty turns sign-in off"}},
      {".env fills only what the shell did not set",
       {{"SERVER_HOST", "shell-host"}, {"APP_NAME", ""}},
       "SERVER_HOST=file-host\nAPP_NAME=File App\nexport DB_NAME='shop'\nEMAIL_FROM_NAME=\"${APP_NAME} Mailer\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Host, "shell-host");
         // An empty value in the shell still counts as set, so the file's APP_NAME does not
         // replace it.
         EXPECT_EQ(c.App.Name, "");
         EXPECT_EQ(c.Database.Name, "shop");
         // ${APP_NAME} expands to the file's own "File App", even though the shell's empty value
         // wins for the setting itself.
         EXPECT_EQ(c.Email.FromName, "File App Mailer");
       },
       {}},
      {"each malformed .env line is a fault; the good lines apply",
       {},
       "APP_NAME=File App\nnot an assignment\nDB_PASSWORD='open\nLOG_FORMAT=json\n",
       [](const Config& c) {
         EXPECT_EQ(c.App.Name, "File App");
         // This line follows the one with the open quote, so an unterminated quote ends with its
         // line and does not swallow the next.
         EXPECT_EQ(c.Server.LogFormat, "json");
       },
       {".env line 2: expected NAME=VALUE or NAME: VALUE", ".env line 3: unterminated quoted value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture clears the environment once per test and not per row, so each row first removes
    // what the one before may have left.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    // Removing a file that does not exist is no error, so this also works for the first row.
    std::filesystem::remove(".env");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before load() reads it.
    if (c.dotenv != nullptr) std::ofstream(".env") << c.dotenv;

    Loaded loaded = load();
    // The values are checked before the faults, so a row that goes wrong shows both.
    c.check(loaded.cfg);
    EXPECT_EQ(loaded.dotenvFound, c.dotenv != nullptr);
    EXPECT_EQ(messages(loaded.faults), c.faults);
  }
}

// A section with member types the loader does not support.
struct Odd {
  // Unsigned, while the whole numbers of the real sections are signed; the difference is enough to
  // make the type unsupported.
  std::uint64_t Count{};
  // A list is supported when it holds text, so the message for this member names the element type
  // and not the list.
  std::vector<std::int64_t> Ids;
  std::map<std::string, std::string> Tags;
  double Ratio{};

  // The table the loader walks: each entry ties a name and a variable to a member. None of these
  // bindings has a default after a comma, so an unset variable leaves nothing to convert.
  static constexpr auto fields = std::tuple{
      Field{"Count", "ODD_COUNT", &Odd::Count},
      Field{"Ids", "ODD_IDS", &Odd::Ids},
      Field{"Tags", "ODD_TAGS", &Odd::Tags},
      Field{"Ratio", "ODD_RATIO", &Odd::Ratio},
  };
};

TEST_F(ConfigEnvTest, UnsupportedKindsFailOnlyWhenAValueArrives) {
  Odd odd;
  // Succeeds although no member type is supported, because the type matters only once there is a
  // value for it.
  ASSERT_TRUE(loadEnv(&odd).has_value());  // nothing set, nothing to convert

  const std::pair<const char*, const char*> cases[] = {
      {"ODD_COUNT", "unsupported type uint64 for env ODD_COUNT"},
      {"ODD_IDS", "unsupported slice type int64 for env ODD_IDS"},
      {"ODD_TAGS", "unsupported type map for env ODD_TAGS"},
      {"ODD_RATIO", "unsupported type float64 for env ODD_RATIO"},
  };
  for (const auto& [variable, message] : cases) {
    ::setenv(variable, "1", 1);
    // The variable is cleared again right after this call, so the next round sees a single one set
    // and its error list has one entry.
    auto loaded = loadEnv(&odd);
    ::unsetenv(variable);
    // Stops before error() is read from a result that holds none.
    ASSERT_FALSE(loaded.has_value()) << variable;
    // For the first pair the text is ODD_COUNT="1": unsupported type uint64 for env ODD_COUNT.
    EXPECT_EQ(messages(loaded.error()), Strings{std::string(variable) + "=\"1\": " + message});
  }
}

TEST_F(ConfigEnvTest, LoadEnvWalksNestedSectionsAndRefusesOtherTargets) {
  ::setenv("OAUTH_GOOGLE_CLIENT_ID", "id", 1);
  OAuthConfig oauth;
  // Only the outer section is passed; the loader has to go down into Google by itself.
  ASSERT_TRUE(loadEnv(&oauth).has_value());
  EXPECT_EQ(oauth.Google.ClientID, "id");
  // Defaults reach nested sections as well, not only values from the environment.
  EXPECT_EQ(oauth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");

  std::int64_t number = 0;
  // A target that is no section is answered with a fault at run time, though it compiles.
  EXPECT_EQ(messages(loadEnv(&number).error()), Strings{"dst must be pointer to struct"});
  // The type is spelled out because nullptr gives the compiler nothing to deduce it from. A null
  // target must come back as a fault and not be followed.
  EXPECT_EQ(messages(loadEnv<ServerConfig>(nullptr).error()), Strings{"dst must be pointer to struct"});
}

// Values that convert but cannot work as given, alone or together.
TEST(Check, RefusesSettingsThatCannotWork) {
  // Exactly the shortest key allowed; substr(1) on it gives 31 bytes, one too few.
  const std::string secret32(32, 'k');
  const std::string mgmtApart = "wanted an address apart from the main one (";
  struct Case {
    const char* name;
    // Changes a base config that passes, so the faults of a row come from what it sets here.
    std::function<void(Config&)> set;
    Strings faults;
  };
  const std::vector<Case> cases = {
      {"the defaults", [](Config&) {}, {}},
      {"management on its own port", [](Config& c) { c.Server.ManagementAddr = "127.0.0.1:3001"; }, {}},
      {"management on another host of the port",
       [](Config& c) {
         // The port is the same, but two different specific hosts do not overlap, so both can be
         // listened on.
         c.Server.Host = "127.0.0.1";
         c.Server.ManagementAddr = "127.0.0.2:3000";
       },
       {}},
      {"management on the main address",
       [](Config& c) {
         c.Server.Host = "127.0.0.1";
         c.Server.ManagementAddr = "127.0.0.1:3000";
       },
       {"MANAGEMENT_ADDR=\"127.0.0.1:3000\": " + mgmtApart + "127.0.0.1:3000, SERVER_HOST and SERVER_PORT)"}},
      {"a wildcard main host overlaps every host",
       [](Config& c) { c.Server.ManagementAddr = "127.0.0.1:3000"; },
       {"MANAGEMENT_ADDR=\"127.0.0.1:3000\": " + mgmtApart + "0.0.0.0:3000, SERVER_HOST and SERVER_PORT)"}},
      {"a wildcard management host overlaps every host",
       [](Config& c) {
         // The reverse of the row before: now the management side listens on every host and so
         // takes in 127.0.0.1.
         c.Server.Host = "127.0.0.1";
         c.Server.ManagementAddr = "0.0.0.0:3000";
       },
       {"MANAGEMENT_ADDR=\"0.0.0.0:3000\": " + mgmtApart + "127.0.0.1:3000, SERVER_HOST and SERVER_PORT)"}},
      {"an empty main host overlaps every host",
       [](Config& c) {
         // With no host the main address is written as ":3000" in the message. An empty host
         // overlaps even an IPv6 address such as [::1].
         c.Server.Host = "";
         c.Server.ManagementAddr = "[::1]:3000";
       },
       {"MANAGEMENT_ADDR=\"[::1]:3000\": " + mgmtApart + ":3000, SERVER_HOST and SERVER_PORT)"}},
      {"management and fallbacks that are not host:port",
       [](Config& c) {
         // One call reports faults of two sections, and of the two fallback hosts only the one
         // without a port is named.
         c.Server.ManagementAddr = "9300";
         c.Database.FallbackHosts = {"db2:3306", "db3"};
       },
       {"MANAGEMENT_ADDR=\"9300\": wanted host:port or [IPv6 address]:port, the port from 1 to 65535",
        "DB_FALLBACK_HOSTS=\"db3\": wanted host:port or [IPv6 address]:port, the port from 1 to 65535"}},
      {"trusted proxies: addresses pass, anything else is named",
       [](Config& c) {
         c.Server.TrustedProxies = {"10.0.0.1", "::1", "::ffff:10.0.0.2", "10.0.0.0/8", "proxy.local"};
       },
       {"SERVER_TRUSTED_PROXIES=\"10.0.0.0/8\": wanted IP addresses",
        "SERVER_TRUSTED_PROXIES=\"proxy.local\": wanted IP addresses"}},
      {"a port a listener cannot take",
       [](Config& c) { c.Server.Port = 70000; },
       {"SERVER_PORT=\"70000\": wanted a port from 0 (any free one) to 65535"}},
      {"a log format of neither kind",
       [](Config& c) { c.Server.LogFormat = "xml"; },
       {"LOG_FORMAT=\"xml\": wanted text or json"}},
      {"a signing key of 32 bytes", [&](Config& c) { c.Auth.JWTSecret = secret32; }, {}},
      {"no signing key: sign-in off, allowed", [](Config& c) { c.Auth.JWTSecret = ""; }, {}},
      {"a signing key of 31 bytes, never shown",
       [&](Config& c) { c.Auth.JWTSecret = secret32.substr(1); },
       {"AUTH_JWT_SECRET=(hidden): shorter than 32 bytes: HS256 wants a key of at least 256 bits (RFC 7518, "
        "section 3.2); empty turns sign-in off"}},
      {"earlier signing keys of 32 bytes",
       [&](Config& c) {
         // Keys of 32 and 33 bytes: the limit is a minimum and not a fixed length.
         c.Auth.JWTPreviousSecrets = {secret32, secret32 + "x"};
       },
       {}},
      {"an earlier signing key of 31 bytes, never shown",
       [&](Config& c) {
         // One good entry does not excuse the short one. The message says that an entry is too
         // short but shows none of the values.
         c.Auth.JWTPreviousSecrets = {secret32, secret32.substr(1)};
       },
       {"AUTH_JWT_PREVIOUS_SECRETS=(hidden): an entry shorter than 32 bytes: each one checks access tokens as "
        "AUTH_JWT_SECRET does"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new config for each row, built without the loader. The values set below are therefore the
    // base of the table, and the 3000 in the expected messages comes from them.
    Config cfg;
    cfg.Server.Host = "0.0.0.0";
    cfg.Server.Port = 3000;
    cfg.Server.LogFormat = "text";
    c.set(cfg);
    EXPECT_EQ(messages(Check(cfg)), c.faults);
  }
}

TEST(Check, WarnsOfLifetimesThatExpireTokensAtOnce) {
  Config cfg;
  cfg.Auth.JWTExpiration = 900;
  cfg.Auth.RefreshExpiration = 2592000;
  // Lifetimes above zero give no warning; these are the loader's defaults.
  EXPECT_EQ(Warnings(cfg), Strings{});
  // Zero and a negative number are both covered, and each lifetime brings its own warning, access
  // tokens first. These are plain texts and no faults, so they come from Warnings and not from
  // Check.
  cfg.Auth.JWTExpiration = 0;
  cfg.Auth.RefreshExpiration = -1;
  EXPECT_EQ(Warnings(cfg),
            (Strings{"AUTH_JWT_EXPIRATION is 0: every access token is expired when issued (unset, the lifetime takes "
                     "its default)",
                     "AUTH_REFRESH_EXPIRATION is -1: every refresh token is expired when issued (unset, the lifetime "
                     "takes its default)"}));
}

TEST(Fault, NeverShowsTheValueOfASecret) {
  for (const char* secret : {"AUTH_JWT_SECRET", "AUTH_JWT_PREVIOUS_SECRETS", "DB_PASSWORD", "EMAIL_SMTP_PASSWORD",
                             "OAUTH_GOOGLE_CLIENT_SECRET"}) {
    // The name of the setting decides that its value is hidden. A new secret setting has to be
    // known to Fault and should be added to this list.
    EXPECT_EQ((Fault{secret, "p4ss", "why"}.Message()), std::string(secret) + "=(hidden): why");
  }
  EXPECT_EQ((Fault{"DB_USER", "app", "why"}.Message()), "DB_USER=\"app\": why");
  // Without a value the message leaves out the "=" part as well, which suits faults about a line
  // of the .env file.
  EXPECT_EQ((Fault{".env line 3", std::nullopt, "why"}.Message()), ".env line 3: why");
}

TEST(ParseEnvTag, CutsAtTheFirstComma) {
  struct Case {
    const char* binding;
    std::string_view name;
    // No fallback and an empty fallback are different: "NAME" has none, while "NAME," has an empty
    // text as its default.
    std::optional<std::string_view> fallback;
  };
  // Cutting at the first comma only lets a default hold commas itself: "I18N_LANGS,en,pl" keeps
  // "en,pl", which the loader later splits into a list. A binding may also begin with the comma
  // and so have a default but no name.
  const Case cases[] = {
      {"", "", std::nullopt}, {"SERVER_HOST", "SERVER_HOST", std::nullopt}, {"SERVER_PORT,3000", "SERVER_PORT", "3000"},
      {",10", "", "10"},      {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},  {"NAME,", "NAME", ""},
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
  // Holds an at sign, a colon and a slash, which also separate the parts of the connection string.
  // They must appear in it unchanged, with no percent encoding.
  db.Password = "p@ss:/word";
  db.Host = "db.local";
  db.Port = 3307;
  db.Name = "shop";
  // The fields fill the pattern user:password@tcp(host:port)/name, and the three options after the
  // question mark are fixed text.
  EXPECT_EQ(db.GetDSN(), "app:p@ss:/word@tcp(db.local:3307)/shop?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
}  // namespace korvo::config
