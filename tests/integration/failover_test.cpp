// Fallback database servers against the real test server: the first server
// is a relay in front of it that the test takes down and brings back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "../support/relay.hpp"
#include "../support/testdb.hpp"
#include "db/failover.hpp"
#include "db/mariadb.hpp"

namespace korvo::db {
namespace {

using namespace std::chrono_literals;
using testrelay::Relay;

TEST(Failover, ConnectionsMoveToTheFallbackAndBack) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Relay first(cfg->Host, static_cast<int>(cfg->Port));
  ASSERT_TRUE(first.Start());

  config::DatabaseConfig pooled = *cfg;
  pooled.Host = "127.0.0.1";
  pooled.Port = first.Port();
  pooled.FallbackHosts = {"no-port", fmt::format("{}:{}", cfg->Host, cfg->Port)};
  pooled.MaxOpenConns = 1;
  auto db = NewMySQLDB(pooled, support::Families());
  ASSERT_TRUE(db) << db.error().Message();
  auto read = [&] {
    auto row = (*db)->First("SELECT 1");
    EXPECT_TRUE(row) << row.error().Message();
  };
  read();
  EXPECT_EQ(first.Accepted(), 1);

  // The first server goes: the next read finds the fallback at once.
  first.Stop();
  read();
  EXPECT_EQ(first.Accepted(), 1);

  // Back again: within a fallback's lifetime new connections go to it.
  ASSERT_TRUE(first.Start());
  auto deadline = std::chrono::steady_clock::now() + Failover::kFallbackLifetime + Failover::kRetryAfter + 5s;
  while (first.Accepted() == 1 && std::chrono::steady_clock::now() < deadline) {
    read();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(first.Accepted(), 2);
}

TEST(Failover, WhenNoServerAnswersTheFirstOnesErrorComesBack) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Relay closed(cfg->Host, static_cast<int>(cfg->Port));
  ASSERT_TRUE(closed.Start());
  int port = closed.Port();
  closed.Stop();

  config::DatabaseConfig pooled = *cfg;
  pooled.Host = "127.0.0.1";
  pooled.Port = port;
  pooled.FallbackHosts = {fmt::format("127.0.0.1:{}", port)};
  auto db = NewMySQLDB(pooled, support::Families());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message().rfind("failed to connect to database: Can't connect to server on '127.0.0.1'", 0), 0u)
      << db.error().Message();
}

}  // namespace
}  // namespace korvo::db
