// The management listener stays reachable when clients take what the
// public port allows: the server, run under a low descriptor limit, keeps
// descriptors for probes and the database and closes public connections past
// its cap as they come; and idle connections to the management port are
// closed soon, so that they keep a probe out for seconds, not minutes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/testdb.hpp"
#include "database_suite.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

constexpr int kDescriptorLimit = 256;

size_t openDescriptors(const Process& process) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(process.Pid()) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

std::optional<Reply> probe(std::uint16_t port, std::string_view path) {
  Connection conn(port);
  if (!conn.Connected() || !conn.Send(RequestText("GET", path))) return std::nullopt;
  return conn.Read(false, 2s);
}

// Opens connections that send nothing, and keeps them.
std::vector<std::unique_ptr<Connection>> idleConnections(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<Connection>> out;
  for (int i = 0; i < count; ++i) out.push_back(std::make_unique<Connection>(port));
  return out;
}

TEST(DescriptorReserve, ProbesAndTheDatabaseAnswerWhenClientsTakeEveryPublicConnection) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  auto prlimit = FindProgram("prlimit");
  ASSERT_TRUE(prlimit) << "prlimit (util-linux) is needed";
  TempDir dir;
  const std::uint16_t port = FreePort();
  const std::uint16_t management = FreePort();
  const std::string limit = std::to_string(kDescriptorLimit);
  Process server(
      dir.Path(), {"--nofile=" + limit + ":" + limit, "--", BinaryPath()},
      DatabaseEnv(*cfg) + std::vector<std::string>{"SERVER_HOST=127.0.0.1", "SERVER_PORT=" + std::to_string(port),
                                                   "MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management)},
      *prlimit);
  ASSERT_TRUE(WaitForPort(port, server, 20s) && WaitForPort(management, server, 5s)) << server.Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = probe(management, "/health/ready");
        return r && r->status == 200;
      },
      10s))
      << server.Stderr();

  // Far more clients than descriptors; those past the cap are closed at once.
  auto clients = idleConnections(port, 2 * kDescriptorLimit);
  std::vector<Connection*> kept;
  for (auto& client : clients) {
    if (client->Connected() && !client->WaitClosed(20ms)) kept.push_back(client.get());
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), static_cast<size_t>(kDescriptorLimit)) << "every client was kept";
  EXPECT_LT(openDescriptors(server), static_cast<size_t>(kDescriptorLimit));

  for (std::string_view path : {"/health/live", "/health/ready"}) {
    SCOPED_TRACE(path);
    auto reply = probe(management, path);
    ASSERT_TRUE(reply) << "the probe was not answered";
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  // A new public client is turned away at once, not left to wait.
  Connection late(port);
  ASSERT_TRUE(late.Send(RequestText("GET", "/health")));
  EXPECT_TRUE(late.WaitClosed(2s));
  // One that was taken is served, the database included.
  ASSERT_TRUE(kept.front()->Send(RequestText("GET", "/api/v1/langs")));
  auto langs = kept.front()->Read();
  ASSERT_TRUE(langs);
  EXPECT_EQ(langs->status, 200) << langs->body;
  clients.clear();
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = Get(port, "/health");
        return r && r->status == 200;
      },
      5s));
}

TEST(DescriptorReserve, IdleConnectionsKeepAProbeOutForSecondsOnly) {
  TempDir dir;
  const std::uint16_t management = FreePort();
  Server server(dir, {"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management)});
  ASSERT_TRUE(server.Ready() && WaitForPort(management, server.Proc(), 5s)) << server.Proc().Stderr();

  auto idle = idleConnections(management, 300);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = probe(management, "/health/live");
        return r && r->status == 200;
      },
      5s));
  // Each idle one has been closed by then, or is about to be.
  auto until = std::chrono::steady_clock::now() + 1s;
  size_t closed = 0;
  for (auto& conn : idle) {
    closed += conn->WaitClosed(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
  }
  EXPECT_EQ(closed, idle.size());
}

}  // namespace
}  // namespace korvo::e2e
