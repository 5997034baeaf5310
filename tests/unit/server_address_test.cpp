/*
 * Checks that ParseServerAddress takes host:port with a port from 1 to 65535 in plain digits, and
 * that a refusal quotes the whole entry. An IPv6 host needs brackets, which are dropped from the
 * result: "[::1]:65535" gives host "::1", while "::1:3306" is refused.
 */
#include <gtest/gtest.h>

#include "db/failover.hpp"

namespace korvo::db {
namespace {

TEST(ServerAddress, ParsesHostAndPortOrNamesTheEntry) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    std::int64_t port;
  };
  const std::vector<Case> cases = {
      {"db2.internal:3306", "db2.internal", 3306},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]:65535", "::1", 65535},
      {"db2", "", 0},
      {"db2:", "", 0},
      {":3306", "", 0},
      {"db2:0", "", 0},
      {"db2:65536", "", 0},
      {"db2:33o6", "", 0},
      {"db2:+3306", "", 0},
      {"::1:3306", "", 0},
      {"[]:3306", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = ParseServerAddress(c.text);
    if (c.host.empty()) {
      // ASSERT stops the test here, since reading error() needs a failed result.
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().Message(), "database server \"" + c.text + "\": expected host:port");
    } else {
      ASSERT_TRUE(address) << address.error().Message();
      EXPECT_EQ(address->host, c.host);
      EXPECT_EQ(address->port, c.port);
    }
  }
}

}  // namespace
}  // namespace korvo::db
