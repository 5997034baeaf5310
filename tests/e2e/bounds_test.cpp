// The running server stays bounded when its peers fail or stall and when
// clients push past its limits: blocking work waits on a pool of fixed size
// and beyond its queue is refused, statements wait for a database
// connection in a bounded line that gone clients leave, and a failed
// account read in the access guard is not taken for a missing account.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "e2e-bounds-key";
constexpr const char* kPassword = "Correct1Horse";
const json kInternal = {{"error", "error.err_internal_server_error"}};

class Bounds : public DatabaseSuite<Bounds> {
 public:
  static bool Prepare() { return NoTranslations(); }

 protected:
  // A server of the test's own on the test database (or on db, host:port)
  // with sign-in and extra settings.
  static std::unique_ptr<Server> start(const TempDir& dir, const std::vector<std::string>& extra,
                                       std::optional<std::uint16_t> dbPort = std::nullopt) {
    config::DatabaseConfig db = *cfg_;
    if (dbPort) db.Port = *dbPort;
    return std::make_unique<Server>(dir, DatabaseEnv(db) + SignInEnv(kSecret) + extra);
  }
  static std::string signIn(Server& server, const std::string& email) {
    Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
    InsertAccount(email, kPassword);
    Reply reply = Send(server.Port(), "POST", "/api/v1/public/auth/login",
                       json({{"email", email}, {"password", kPassword}}).dump(), "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("access_token", "");
  }
  static std::string meRequest(const std::string& token) {
    return RequestText("GET", "/api/v1/public/auth/me", "", "Authorization: Bearer " + token + "\r\n");
  }
  static void expectUnavailable(const std::optional<Reply>& reply) {
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->Header("retry-after"), "1");
    EXPECT_EQ(json::parse(reply->body, nullptr, false), kInternal) << reply->body;
  }
};

// Google sign-ins whose code exchange hangs on a silent token endpoint: the
// workers block and the work beyond the queue is answered 503 at once, while
// the thread count stays where it was and other requests are served.
TEST_F(Bounds, BlockingWorkWaitsOnAFixedPoolAndBeyondItsQueueIsRefused) {
  SilentServer google;
  TempDir dir;
  const std::string address = "http://127.0.0.1:" + std::to_string(google.Port());
  auto server = start(
      dir, {"OAUTH_GOOGLE_WORKERS=2", "OAUTH_GOOGLE_WORK_QUEUE=2", "OAUTH_GOOGLE_CLIENT_ID=fake-client",
            "OAUTH_GOOGLE_CLIENT_SECRET=fake-secret",
            "OAUTH_GOOGLE_REDIRECT_URL=http://127.0.0.1/api/v1/public/auth/google/callback",
            "OAUTH_GOOGLE_TOKEN_URL=" + address + "/token", "OAUTH_GOOGLE_USERINFO_URL=" + address + "/userinfo"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  ASSERT_TRUE(Get(server->Port(), "/health"));
  auto threadsBefore = server->Proc().Status("Threads");
  ASSERT_TRUE(threadsBefore);

  constexpr int kRequests = 60;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Connection>(server->Port()));
    ASSERT_TRUE(clients.back()->Send(
        RequestText("GET", "/api/v1/public/auth/google/callback?state=s1&code=c", "", "Cookie: oauth_state=s1\r\n")));
  }
  int refused = 0;
  std::vector<Connection*> waiting;
  for (auto& client : clients) {
    auto reply = client->Read(false, 1s);
    if (!reply) {
      waiting.push_back(client.get());
    } else {
      expectUnavailable(reply);
      ++refused;
    }
  }
  // Two hang in the exchange, two more wait in the queue behind them.
  EXPECT_EQ(refused, kRequests - 4);
  EXPECT_EQ(waiting.size(), 4u);
  auto threadsDuring = server->Proc().Status("Threads");
  ASSERT_TRUE(threadsDuring);
  EXPECT_LE(*threadsDuring, *threadsBefore + 2) << "threads before the flood: " << *threadsBefore;
  auto health = Get(server->Port(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The token endpoint goes away: the hanging exchanges fail, the queue
  // drains and the rest are answered as a failed exchange is.
  google.Close();
  for (Connection* client : waiting) {
    auto reply = client->Read(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << reply->body;
  }
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// The database stalls (the accounts table is locked) under a server with
// one connection: one guard read holds it, three wait, the next is refused
// at once; waiters whose clients leave give their places up.
TEST_F(Bounds, StatementsWaitForAConnectionInABoundedLineThatGoneClientsLeave) {
  auto client = FindProgram("mariadb");
  ASSERT_TRUE(client) << "no mariadb client on PATH (scripts/setup installs it)";
  TempDir dir;
  auto server = start(dir, {"MaxOpenConns=1", "DB_MAX_WAITING=3", "DB_WAIT_TIMEOUT=20s", "LANGUAGE_CACHE_TTL=1h"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  const std::string token = signIn(*server, "stalled@shop.test");
  auto warm = Exchange(server->Port(), meRequest(token));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200) << warm->body;

  Process lock(dir.Path(),
               {"-h", cfg_->Host, "-P", std::to_string(cfg_->Port), "-u", cfg_->User, "--password=" + cfg_->Password,
                cfg_->Name, "-e", "LOCK TABLES korvo_customers WRITE; SELECT SLEEP(3); UNLOCK TABLES;"},
               {}, *client);
  auto locked = [] {
    auto row = db_->First("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(3)%'");
    return row && row->Int(0) > 0;
  };
  ASSERT_TRUE(Eventually(locked, 3s)) << lock.Stderr();

  auto sendMe = [&] {
    auto conn = std::make_unique<Connection>(server->Port());
    EXPECT_TRUE(conn->Send(meRequest(token)));
    std::this_thread::sleep_for(100ms);
    return conn;
  };
  auto holder = sendMe();
  std::vector<std::unique_ptr<Connection>> line;
  for (int i = 0; i < 3; ++i) line.push_back(sendMe());

  auto refusedAt = std::chrono::steady_clock::now();
  expectUnavailable(Exchange(server->Port(), meRequest(token)));
  EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 1s);

  // Their clients leave; newcomers take the places in line instead of being
  // refused, and are answered once the table is free.
  line.clear();
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<Connection>> newcomers;
  for (int i = 0; i < 3; ++i) newcomers.push_back(sendMe());
  for (auto& conn : newcomers) {
    auto reply = conn->Read(false, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  auto held = holder->Read(false, 10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200) << held->body;
  EXPECT_EQ(lock.Wait(10s), 0) << lock.Stderr();
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// The database goes away behind the server's one connection: the guard
// cannot read the account and answers 503, not 401 "user not found", so a
// front end does not sign its user out; a deleted account is still 401.
TEST_F(Bounds, TheGuardAnswers503WhenTheAccountCannotBeRead) {
  auto socat = FindProgram("socat");
  ASSERT_TRUE(socat) << "no socat on PATH (scripts/setup installs it)";
  TempDir dir;
  std::uint16_t relayPort = FreePort();
  // One connection relayed, then no more: its end is the database's outage.
  auto relay = std::make_unique<Process>(
      dir.Path(),
      std::vector<std::string>{"TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr",
                               "TCP:" + cfg_->Host + ":" + std::to_string(cfg_->Port)},
      std::vector<std::string>{}, *socat);
  // Not probed: a probe would take the one connection it relays.
  std::this_thread::sleep_for(500ms);
  auto server = start(dir, {"MaxOpenConns=1"}, relayPort);
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  const std::string token = signIn(*server, "outage@shop.test");
  const std::string goneToken = signIn(*server, "outage-deleted@shop.test");
  Exec("UPDATE korvo_customers SET deleted_at = NOW() WHERE email = 'outage-deleted@shop.test'");
  auto gone = Exchange(server->Port(), meRequest(goneToken));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 401);
  EXPECT_EQ(json::parse(gone->body, nullptr, false), json({{"error", "user not found"}}));

  relay.reset();
  expectUnavailable(Exchange(server->Port(), meRequest(token)));
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
