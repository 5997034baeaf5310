// What clients make the server hold in memory stays bounded against the
// built binary: a JSON body that nests too deep is refused without building
// a document of it, and the bodies that all connections hold at once stay
// within the body budget, a body past it refused with 503 before it is read.
// The server's peak resident size is read from /proc after it is reset.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

constexpr long kMiB = 1024;  // in the kB of /proc/<pid>/status
constexpr size_t kBodyLimit = 4 << 20;

// Starts a new peak of the process's resident size (VmHWM) at its size now,
// which it returns in kB.
long resetPeak(Process& process) {
  std::ofstream("/proc/" + std::to_string(process.Pid()) + "/clear_refs") << "5";
  return process.Status("VmRSS").value_or(0);
}

std::string loginHead(size_t length) {
  return "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(MemoryBudget, JSONNestedTooDeepIsRefusedForNoMoreThanItsBytes) {
  TempDir dir;
  Server server(dir, {"AUTH_JWT_SECRET=" + std::string(32, 'k')});
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  auto warm = Exchange(server.Port(), loginHead(2) + "{}");
  ASSERT_TRUE(warm);

  const std::string bodies[] = {
      std::string(kBodyLimit, '['),
      R"({"email":"a@b","password":)" + std::string(kBodyLimit - 64, '['),
      R"({"email":{"a":)" + std::string(kBodyLimit - 64, '[') + std::string(32, ']'),
  };
  long base = resetPeak(server.Proc());
  // Several at once: each would build millions of nested arrays.
  std::vector<std::thread> clients;
  std::vector<std::optional<Reply>> replies(2 * std::size(bodies));
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string& body = bodies[i % std::size(bodies)];
      replies[i] = Exchange(server.Port(), loginHead(body.size()) + body);
    });
  }
  for (auto& client : clients) client.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << "body " << i % std::size(bodies);
    EXPECT_EQ(replies[i]->status, 400) << replies[i]->body;
  }
  // The bodies themselves, 4 MiB each, and little beside them.
  long peak = server.Proc().Status("VmHWM").value_or(0);
  EXPECT_LT(peak - base, static_cast<long>(replies.size()) * 4 * kMiB + 32 * kMiB) << "peak " << peak;
}

TEST(MemoryBudget, BodiesPastTheBudgetAreRefusedUnreadAndItsShareComesBack) {
  TempDir dir;
  Server server(dir, {"AUTH_JWT_SECRET=" + std::string(32, 'k'), "SERVER_BODY_BUDGET_MB=16"});
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  ASSERT_TRUE(Exchange(server.Port(), loginHead(2) + "{}"));

  // Bodies of 4 MiB less a byte: the budget holds four of them.
  constexpr size_t kLength = kBodyLimit - 1;
  constexpr int kClients = 40;
  constexpr int kHeld = 4;
  long base = resetPeak(server.Proc());
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(loginHead(kLength)));
  }
  // A refused body is answered at once; a taken one waits for its bytes.
  std::vector<Connection*> held;
  int refused = 0;
  for (auto& client : clients) {
    auto reply = client->Read(false, 300ms);
    if (!reply) {
      held.push_back(client.get());
      continue;
    }
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->Header("retry-after"), "1");
    EXPECT_TRUE(client->WaitClosed(3s));
    ++refused;
  }
  EXPECT_EQ(refused, kClients - kHeld);
  ASSERT_EQ(held.size(), static_cast<size_t>(kHeld));
  // All but the last byte of each taken body: the server holds them and waits.
  const std::string almost(kLength - 1, ' ');
  for (Connection* client : held) ASSERT_TRUE(client->Send(almost));
  EXPECT_TRUE(Eventually([&] { return server.Proc().Status("VmRSS").value_or(0) - base >= 12 * kMiB; }, 5s));
  long peak = server.Proc().Status("VmHWM").value_or(0);
  EXPECT_LT(peak - base, 16 * kMiB + 32 * kMiB) << "peak " << peak;

  // Full while they wait; a body comes in once one of them has gone.
  auto full = Exchange(server.Port(), loginHead(64) + std::string(64, ' '));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  clients.clear();
  EXPECT_TRUE(Eventually(
      [&] {
        auto reply = Exchange(server.Port(), loginHead(kLength) + std::string(kLength, ' '));
        return reply && reply->status == 400;
      },
      5s));
  // Bodies one after another on one connection, while the others that the
  // budget holds wait: each gives its share back once answered.
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 1; i < kHeld; ++i) {
    waiting.push_back(std::make_unique<Connection>(server.Port()));
    ASSERT_TRUE(waiting.back()->Send(loginHead(kLength)));
    ASSERT_FALSE(waiting.back()->Read(false, 300ms));
  }
  Connection keepAlive(server.Port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(keepAlive.Send(loginHead(kLength) + std::string(kLength, ' ')));
    auto reply = keepAlive.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
  }
  waiting.clear();
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Stderr();
}

// Whether the budget holds `held` bodies of length at once and refuses one
// more of those sent together: so much of it is free, and no more.
bool holdsExactly(std::uint16_t port, size_t length, int held) {
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i <= held; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    if (!clients.back()->Send(loginHead(length))) return false;
  }
  // The loops take the heads in any order: which one is refused is open.
  int waiting = 0;
  int refused = 0;
  for (auto& client : clients) {
    auto reply = client->Read(false, 300ms);
    waiting += !reply;
    refused += reply && reply->status == 503;
  }
  return waiting == held && refused == 1;
}

// Clients that send whole bodies, stop halfway or leave after the head, for
// seconds and from several threads at once: whatever way a body ends, its
// share comes back exactly once.
TEST(MemoryBudget, EveryWayABodyEndsGivesItsShareBackOnce) {
  TempDir dir;
  Server server(dir, {"AUTH_JWT_SECRET=" + std::string(32, 'k'), "SERVER_BODY_BUDGET_MB=16"});
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  constexpr size_t kLength = kBodyLimit - 1;
  ASSERT_TRUE(holdsExactly(server.Port(), kLength, 4));

  const std::string body(kLength, ' ');
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  auto until = std::chrono::steady_clock::now() + 3s;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; std::chrono::steady_clock::now() < until; ++i) {
        Connection conn(server.Port());
        if (!conn.Send(loginHead(kLength))) continue;
        if (i % 3 == 1) {
          conn.Send(std::string_view(body).substr(0, kLength / 2));
        } else if (i % 3 == 2 && conn.Send(body)) {
          auto reply = conn.Read(false, 5s);
          if (reply && reply->status != 400 && reply->status != 503) ++wrong;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(Eventually([&] { return holdsExactly(server.Port(), kLength, 4); }, 5s));
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
