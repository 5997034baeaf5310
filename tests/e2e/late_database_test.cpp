// The built server with a database that comes up after it, or whose
// credentials are corrected on the database's side: used when it comes,
// without a restart, and not ready until then.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "database_suite.hpp"
#include "harness.hpp"
#include "private_database.hpp"
#include "utils/bcrypt/bcrypt.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

const std::string kSecret = "late-database-test-signing-key-0123456789";
constexpr std::string_view kEmail = "late@shop.test";
constexpr std::string_view kPassword = "Late2Database";

// The server on db with sign-in and its management listener on a free port.
struct Managed {
  // The environment is joined in a fixed order: database settings, sign-in settings, the caller's
  // env, then the management address, which uses the port picked just before.
  Managed(const config::DatabaseConfig& db, std::vector<std::string> env = {})
      : managementPort(FreePort()),
        server(dir, DatabaseEnv(db) + SignInEnv(kSecret) + env +
                        std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort)}) {}

  // The readiness status and its body.
  std::pair<int, json> Readiness() const {
    auto reply = Get(managementPort, "/health/ready");
    // No answer gives status 0, which matches no status a test waits for, so Becomes keeps polling
    // while the listener is not up yet.
    if (!reply) return {0, json()};
    // With exceptions off, a body that is not JSON parses to a discarded value; Check sees that it
    // is no object and returns null.
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  // The check of that name in the readiness body; null when absent.
  json Check(std::string_view name) const {
    json body = Readiness().second;
    // body is not const because indexing a missing "checks" inserts a null, which then fails the
    // array test.
    if (!body.is_object() || !body["checks"].is_array()) return nullptr;
    for (const json& check : body["checks"]) {
      if (check["name"] == name) return check;
    }
    return nullptr;
  }
  // Polls readiness until it answers status, for at most timeout.
  bool Becomes(int status, Millis timeout) const {
    return Eventually([&] { return Readiness().first == status; }, timeout);
  }
  Reply Login() const {
    json body = {{"email", kEmail}, {"password", kPassword}};
    auto reply = Exchange(server.Port(), RequestText("POST", "/api/v1/public/auth/login", body.dump(),
                                                     "Content-Type: application/json\r\n"));
    return reply ? *reply : Reply{};
  }

  // Members are initialised in this order whatever the constructor lists: server needs both dir
  // and managementPort. Destruction runs in reverse, so the directory outlives the server that
  // runs in it.
  TempDir dir;
  std::uint16_t managementPort;
  Server server;
};

// An active, verified account that logs in with kPassword.
void insertAccount(const config::DatabaseConfig& cfg) {
  auto db = db::NewMySQLDB(cfg, support::Families());
  ASSERT_TRUE(db) << db.error().Message();
  // Cost 4 is the lowest bcrypt allows, which keeps the hash quick to make.
  auto hash = bcrypt::GenerateFromPassword(std::string(kPassword), 4);
  ASSERT_TRUE(hash);
  auto done = (*db)->Exec(
      "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified, lang) "
      "VALUES (?, ?, 'Ann', 'Lee', 1, 1, 'en')",
      {std::string(kEmail), *hash});
  ASSERT_TRUE(done) << done.error().Message();
}

std::string errorOf(const Reply& reply) {
  json body = json::parse(reply.body, nullptr, false);
  // The fallback carries the raw body, so a failed comparison prints what the server really sent.
  return body.is_object() && body["error"].is_string() ? body["error"].get<std::string>()
                                                       : "(none: " + reply.body + ")";
}

TEST(LateDatabase, IsUsedWhenItComesWithoutARestart) {
  // Only the configuration is needed at first: the server is given it before Start is called.
  PrivateDatabase database;
  Managed m(database.Config());
  ASSERT_TRUE(m.server.Ready()) << m.server.Proc().Stderr();
  // The later sleep subtracts the time spent since this point. If the checks take 1.2 s, it sleeps
  // 3.8 s; past 5 s the duration is negative and it returns at once.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Becomes(503, 10s)) << m.Readiness().second.dump();

  // Alive, not ready, and saying why; the answers are English, not keys.
  EXPECT_EQ(Get(m.server.Port(), "/health")->status, 200);
  json check = m.Check("database");
  // If the check is absent, check is null; indexing turns it into an object, which value() on the
  // next line needs, since it throws on null.
  EXPECT_EQ(check["status"], "DOWN") << check.dump();
  EXPECT_NE(check.value("reason", "").find("Can't connect"), std::string::npos) << check.dump();
  EXPECT_EQ(m.Check("listener")["status"], "UP");
  Reply refused = m.Login();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(errorOf(refused), "Internal server error");
  Reply langs = *Get(m.server.Port(), "/api/v1/langs");
  EXPECT_EQ(langs.status, 400);
  EXPECT_EQ(json::parse(langs.body, nullptr, false).value("message", ""), "Operation failed") << langs.body;

  // The database comes 5 s after the server.
  std::this_thread::sleep_for(5s - (std::chrono::steady_clock::now() - started));
  ASSERT_TRUE(database.Start({"db/seed.sql"})) << database.Log();
  // The account goes straight into the database, not through the server, and must be there before
  // Login.
  insertAccount(database.Config());
  ASSERT_TRUE(m.Becomes(200, 40s)) << m.Readiness().second.dump() << m.server.Proc().Stderr();

  Reply loggedIn = m.Login();
  EXPECT_EQ(loggedIn.status, 200) << loggedIn.body;
  EXPECT_EQ(Get(m.server.Port(), "/api/v1/langs")->status, 200);
  std::string err = m.server.Proc().Stderr();
  EXPECT_NE(err.find("✓ Database connection established successfully"), std::string::npos) << err;
  EXPECT_NE(err.find("Translations loaded successfully on startup"), std::string::npos) << err;
  EXPECT_EQ(m.server.Stop(), 0) << err;
}

TEST(LateDatabase, PasswordCorrectedOnTheDatabaseSideIsPickedUp) {
  PrivateDatabase database;
  ASSERT_TRUE(database.Start({"db/seed.sql"})) << database.Log();
  config::DatabaseConfig later = database.Config();
  // The server gets a password the database does not accept yet; database.Config() still holds the
  // one that works.
  later.Password = "corrected-later-pw";
  Managed m(later);
  ASSERT_TRUE(m.server.Ready()) << m.server.Proc().Stderr();
  // Polls the reason rather than the status, because a 503 alone would not show that the
  // credentials were refused.
  ASSERT_TRUE(Eventually(
      [&] { return m.Check("database").value("reason", "").find("Access denied") != std::string::npos; }, 10s))
      << m.Readiness().second.dump();
  EXPECT_EQ(m.Readiness().first, 503);
  std::string reason = m.Check("database").value("reason", "");
  EXPECT_EQ(reason.find(later.Password), std::string::npos) << reason;

  {
    // Connects with the old password, the only one valid so far.
    auto db = db::NewMySQLDB(database.Config(), support::Families());
    ASSERT_TRUE(db) << db.error().Message();
    // Without a FOR clause this changes the password of the connected account. The literal must
    // equal later.Password, or the server never gets in.
    auto altered = (*db)->Exec("SET PASSWORD = PASSWORD('corrected-later-pw')");
    ASSERT_TRUE(altered) << altered.error().Message();
  }
  // Using later here also proves that the new password works before the server is expected to be
  // ready.
  insertAccount(later);
  ASSERT_TRUE(m.Becomes(200, 40s)) << m.Readiness().second.dump() << m.server.Proc().Stderr();
  EXPECT_EQ(m.Login().status, 200);
  // Both streams are searched after the refused and the accepted connection, so either one logging
  // the password would show.
  std::string out = m.server.Proc().Stdout() + m.server.Proc().Stderr();
  EXPECT_EQ(out.find(later.Password), std::string::npos) << "the password reached a log";
  EXPECT_EQ(m.server.Stop(), 0) << m.server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
