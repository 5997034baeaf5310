// Start-up against its settings: settings that cannot be used stop it before
// anything listens, the token lifetimes have defaults, and the lines about
// loading are at their true level, in the format that .env asks for.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "database_suite.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

using json = nlohmann::json;

// These texts are compared with the server's log word for word, so a changed message there needs
// the same change here.
const std::string kWholeNumber = "wanted a whole number: decimal digits with an optional sign, within 64 bits";
const std::string kDuration = "wanted a duration with units, such as 300ms, 90s, 15m or 1h30m (0 alone needs none)";
// For a secret the line shows (hidden) where other settings show their quoted value.
const std::string kShortSecret =
    "AUTH_JWT_SECRET=(hidden): shorter than 32 bytes: HS256 wants a key of at least 256 bits (RFC 7518, section "
    "3.2); empty turns sign-in off";

// The messages of the error lines that report settings, in order.
std::vector<std::string> settingsErrors(const std::string& log) {
  const std::string marker = " ERROR settings: ";
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(marker); at != std::string::npos) found.push_back(line.substr(at + marker.size()));
  }
  return found;
}

// The whole environment: the main address on port, then settings, each
// replacing a variable of the same name.
std::vector<std::string> environment(std::uint16_t port, const std::vector<std::string>& settings) {
  // The defaults go in first and a setting of the same name overwrites them, so SERVER_PORT=44004x
  // replaces the usable port instead of appearing beside it.
  std::map<std::string, std::string> vars{{"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", std::to_string(port)}};
  for (const std::string& setting : settings) {
    // The split is at the first '=', so a value may contain more of them. Every setting passed in
    // needs at least one.
    auto eq = setting.find('=');
    vars[setting.substr(0, eq)] = setting.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

TEST(SettingsAtStart, ThatCannotBeUsedEndTheStartWithStatusTwoAndALineEach) {
  struct Case {
    const char* name;
    std::vector<std::string> env;  // %PORT% stands for the main port
    std::string dotenv;            // empty: no .env
    std::vector<std::string> lines;
  };
  // Where a case has several faults, the expected lines stand in the order they are logged, with
  // the faults of .env ahead of those of the settings.
  const std::vector<Case> cases = {
      {"seconds written with a unit",
       {"AUTH_JWT_EXPIRATION=15m"},
       "",
       {"AUTH_JWT_EXPIRATION=\"15m\": " + kWholeNumber}},
      {"a window without a unit", {"AUTH_LOGIN_WINDOW=15"}, "", {"AUTH_LOGIN_WINDOW=\"15\": " + kDuration}},
      {"a port with a letter", {"SERVER_PORT=44004x"}, "", {"SERVER_PORT=\"44004x\": " + kWholeNumber}},
      {"a mail port with a letter", {"EMAIL_SMTP_PORT=25a"}, "", {"EMAIL_SMTP_PORT=\"25a\": " + kWholeNumber}},
      {"a lifetime without a unit",
       {"ConnMaxLifetime=3600", "DB_FALLBACK_HOSTS=127.0.0.1:9"},
       "",
       {"ConnMaxLifetime=\"3600\": " + kDuration}},
      {"a malformed .env line",
       {},
       "APP_NAME=Shop\nnot an assignment\n",
       {".env line 2: expected NAME=VALUE or NAME: VALUE"}},
      {"a .env line that leaves a secret's quote open",
       {},
       "DB_PASSWORD=\"s3cret-pw\n",
       {".env line 1: unterminated quoted value"}},
      {"management on the main address",
       {"MANAGEMENT_ADDR=127.0.0.1:%PORT%"},
       "",
       {"MANAGEMENT_ADDR=\"127.0.0.1:%PORT%\": wanted an address apart from the main one (127.0.0.1:%PORT%, "
        "SERVER_HOST and SERVER_PORT)"}},
      {"management on every host of the main port",
       {"MANAGEMENT_ADDR=0.0.0.0:%PORT%"},
       "",
       {"MANAGEMENT_ADDR=\"0.0.0.0:%PORT%\": wanted an address apart from the main one (127.0.0.1:%PORT%, "
        "SERVER_HOST and SERVER_PORT)"}},
      {"a short signing key", {"AUTH_JWT_SECRET=s3cret-short-key"}, "", {kShortSecret}},
      {"a trusted proxy that is a network",
       {"SERVER_TRUSTED_PROXIES=127.0.0.1, 10.0.0.0/8"},
       "",
       {"SERVER_TRUSTED_PROXIES=\"10.0.0.0/8\": wanted IP addresses"}},
      {"every fault at once, from the environment and .env",
       {"AUTH_JWT_EXPIRATION=15m", "EMAIL_SMTP_PORT=25a"},
       "AUTH_JWT_SECRET=s3cret-short-key\nbroken\n",
       {".env line 2: expected NAME=VALUE or NAME: VALUE", "AUTH_JWT_EXPIRATION=\"15m\": " + kWholeNumber,
        "EMAIL_SMTP_PORT=\"25a\": " + kWholeNumber, kShortSecret}},
  };
  auto withPort = [](std::string text, std::uint16_t port) {
    for (auto at = text.find("%PORT%"); at != std::string::npos; at = text.find("%PORT%")) {
      text.replace(at, 6, std::to_string(port));
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.dotenv.empty()) dir.Write(".env", c.dotenv);
    std::uint16_t port = FreePort();
    std::vector<std::string> settings;
    for (const std::string& setting : c.env) settings.push_back(withPort(setting, port));
    Process process(dir.Path(), {}, environment(port, settings));
    // The process has to end by itself with status 2, which is kept for refused settings; the
    // unusable credentials document further down ends with 1.
    ASSERT_EQ(process.Wait(10s), 2) << process.Stderr();

    std::vector<std::string> lines;
    for (const std::string& line : c.lines) lines.push_back(withPort(line, port));
    const std::string log = process.Stderr();
    // Comparing whole lists checks the wording, the order and that no further fault is reported.
    EXPECT_EQ(settingsErrors(log), lines) << log;
    // Nothing started: no listener, no database, no secret shown.
    EXPECT_EQ(log.find("Starting server"), std::string::npos) << log;
    EXPECT_EQ(log.find("Management listener"), std::string::npos) << log;
    EXPECT_EQ(process.Stdout(), "");
    // The secrets in the table all begin with "s3cret", so this one search covers each of them,
    // including the one in the unterminated .env line.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  }
}

TEST(SettingsAtStart, AMissingDotenvIsOneInfoLine) {
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    // The directory has no .env, so the format comes from the environment, and the line about the
    // missing file is expected in that format.
    Server server(dir, {std::string("LOG_FORMAT=") + format});
    ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
    EXPECT_EQ(server.Stop(), 0);
    // The log is read after the stop, so that a second line about .env written at any time in the
    // run would be counted.
    const std::string log = server.Proc().Stderr();
    std::istringstream lines(log);
    std::vector<std::string> about;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(".env") != std::string::npos) about.push_back(line);
    }
    ASSERT_EQ(about.size(), 1u) << log;
    const std::string message = "no .env file; settings from the environment only";
    if (std::string_view(format) == "json") {
      json entry = json::parse(about[0], nullptr, false);
      EXPECT_EQ(entry["level"], "info") << about[0];
      EXPECT_EQ(entry["message"], message) << about[0];
    } else {
      EXPECT_TRUE(about[0].ends_with(" " + message)) << about[0];
      EXPECT_EQ(about[0].find("ERROR"), std::string::npos) << about[0];
    }
  }
}

// Every line of standard error is a JSON object when .env alone asks for
// JSON, from the first line on, each with the level its meaning has.
TEST(SettingsAtStart, LogFormatFromDotenvShapesEveryLine) {
  // Every line is checked as it is parsed, so a single plain-text line fails the test even if no
  // later check looks for it.
  auto entries = [](const std::string& log) {
    std::vector<json> parsed;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      json entry = json::parse(line, nullptr, false);
      EXPECT_TRUE(entry.is_object()) << line;
      parsed.push_back(std::move(entry));
    }
    return parsed;
  };
  // The first entry that contains the text decides. The fallback differs from every level, so a
  // failed comparison tells a missing line from a wrong level. The return type is spelled out
  // because the returns have different types.
  auto levelOf = [](const std::vector<json>& all, std::string_view text) -> std::string {
    for (const json& entry : all) {
      if (entry.value("message", "").find(text) != std::string::npos) return entry.value("level", "");
    }
    return "(no such line)";
  };

  {
    SCOPED_TRACE("a start with a token lifetime of 0");
    TempDir dir;
    // A lifetime of 0 is a valid whole number, so the server starts and only warns.
    dir.Write(".env", "LOG_FORMAT=json\nAUTH_JWT_EXPIRATION=0\n");
    Server server(dir, {});
    ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
    EXPECT_EQ(server.Stop(), 0);
    auto all = entries(server.Proc().Stderr());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(levelOf(all, "Warning: AUTH_JWT_EXPIRATION is 0: every access token is expired when issued"), "warn");
    // No database here: its line says why the translations wait.
    EXPECT_EQ(levelOf(all, "No connection to database was possible to establish"), "error") << server.Proc().Stderr();
  }
  {
    SCOPED_TRACE("refused settings");
    TempDir dir;
    // The same file asks for JSON and has a malformed third line. The errors about it must still
    // come out as JSON, so the format has to apply even when the settings are refused.
    dir.Write(".env", "LOG_FORMAT=json\nSERVER_PORT=44004x\nbroken\n");
    Process process(dir.Path(), {}, {});
    ASSERT_EQ(process.Wait(10s), 2) << process.Stderr();
    auto all = entries(process.Stderr());
    EXPECT_EQ(levelOf(all, "settings: .env line 3: expected NAME=VALUE or NAME: VALUE"), "error");
    EXPECT_EQ(levelOf(all, "settings: SERVER_PORT=\"44004x\": " + kWholeNumber), "error");
  }
  {
    SCOPED_TRACE("a credentials document that cannot be used");
    TempDir dir;
    dir.Write(".env", "LOG_FORMAT=json\nSERVER_HOST=127.0.0.1\nSERVER_PORT=0\n");
    Process process(dir.Path(), {}, {"GOOGLE_CREDENTIALS_FILE=missing.json"});
    ASSERT_EQ(process.Wait(20s), 1) << process.Stderr();
    // gRPC may add lines of its own, in its own form.
    std::vector<json> ours;
    std::istringstream lines(process.Stderr());
    for (std::string line; std::getline(lines, line);) {
      // Unlike entries above, this skips what is not a JSON object instead of failing on it.
      if (json entry = json::parse(line, nullptr, false); entry.is_object()) ours.push_back(std::move(entry));
    }
    EXPECT_EQ(levelOf(ours, "GOOGLE_CREDENTIALS_FILE: cannot read missing.json"), "error") << process.Stderr();
  }
}

// Without lifetimes set, a login's access token lasts 900 s and is accepted.
class Lifetimes : public DatabaseSuite<Lifetimes> {
 public:
  // Only the signing key is set, so that sign-in works while both lifetimes fall back to their
  // defaults.
  static std::vector<std::string> Env() { return {"AUTH_JWT_SECRET=" + SigningKey("settings-e2e")}; }
};

TEST_F(Lifetimes, UnsetTheyAreFifteenMinutesAndThirtyDays) {
  // The deletion at the end is not reached when an ASSERT fails, so leftovers of such a run are
  // removed here as well.
  Exec("DELETE FROM korvo_customers WHERE email = 'lifetimes@shop.test'");
  InsertAccount("lifetimes@shop.test", "Correct1Horse");
  Reply reply =
      Send(Port(), "POST", "/api/v1/public/auth/login", R"({"email":"lifetimes@shop.test","password":"Correct1Horse"})",
           "Content-Type: application/json\r\n");
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["expires_in"], 900) << reply.body;
  ASSERT_TRUE(body["access_token"].is_string()) << reply.body;

  // The token is used at once, which shows that the default lifetime is really applied and the
  // token does not start out expired.
  Reply me = Send(Port(), "GET", "/api/v1/public/auth/me", "",
                  "Authorization: Bearer " + body["access_token"].get<std::string>() + "\r\n");
  EXPECT_EQ(me.status, 200) << me.body;
  json settings = json::parse(Send(Port(), "GET", "/api/v1/settings").body, nullptr, false);
  // The settings endpoint must report the same defaults in seconds: 15 * 60 = 900 and 30 * 24 *
  // 3600 = 2592000.
  EXPECT_EQ(settings["items"]["auth"], (json{{"jwt_expiration", 900}, {"refresh_expiration", 2592000}}))
      << settings.dump();
  Exec("DELETE FROM korvo_customers WHERE email = 'lifetimes@shop.test'");
}

}  // namespace
}  // namespace korvo::e2e
