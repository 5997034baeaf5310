// The transport under waits: handlers that wait on a peer must not hold up
// other clients, however many of them wait at once, whether their work
// blocks a worker of the pool or they suspend their fiber; and the pool
// refuses work beyond its queue at once. The read and write deadlines close
// idle and slow clients' connections, and never cut a slow handler short.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "delivery/web/httpServer.hpp"
#include "delivery/web/router.hpp"
#include "utils/blocking/blocking.hpp"
#include "utils/fiber/fiber.hpp"

namespace korvo::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// One GET over a fresh connection; returns the status.
unsigned get(std::uint16_t port, std::string_view target) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res.result_int();
}

TEST(HttpServer, WaitingHandlersDoNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // Fewer workers than waiting handlers: the rest wait in the queue.
  blocking::Pool workers(2, 1024);
  Router router;
  router.Add(http::verb::get, "/wait", [&workers, released](Ctx& c) -> Result<> {
    EXPECT_TRUE(workers.Run([&] { released.wait(); }));
    c.Res().Set(http::status::ok, "text/plain", "done");
    return {};
  });
  router.Add(http::verb::get, "/quick", [](Ctx& c) -> Result<> {
    c.Res().Set(http::status::ok, "text/plain", "quick");
    return {};
  });
  HttpServer server(router, [&](Ctx& c) { ASSERT_TRUE(c.Next()); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));

  // More waiting requests than there are loops, so every loop has one.
  unsigned waiting = 4 * std::max(1u, std::thread::hardware_concurrency()) + 4;
  std::vector<std::future<unsigned>> slow;
  for (unsigned i = 0; i < waiting; ++i) slow.push_back(std::async(std::launch::async, get, server.Port(), "/wait"));

  auto quick = std::async(std::launch::async, get, server.Port(), "/quick");
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 200u);

  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200u);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(10)));
}

// Handlers suspended on their fibers hold no thread: more of them than there
// are loops wait at once, and all are answered once woken.
TEST(HttpServer, HandlersSuspendedOnFibersHoldNoThread) {
  std::mutex mu;
  std::vector<fiber::Signal*> parked;
  Router router;
  router.Add(http::verb::get, "/park", [&](Ctx& c) -> Result<> {
    fiber::Signal woken;
    {
      std::lock_guard lock(mu);
      parked.push_back(&woken);
    }
    woken.Wait();
    c.Res().Set(http::status::ok, "text/plain", "done");
    return {};
  });
  HttpServer server(router, [&](Ctx& c) { ASSERT_TRUE(c.Next()); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));

  size_t waiting = 4 * std::max(1u, std::thread::hardware_concurrency()) + 4;
  std::vector<std::future<unsigned>> answers;
  for (size_t i = 0; i < waiting; ++i) answers.push_back(std::async(std::launch::async, get, server.Port(), "/park"));
  auto allParked = [&] {
    std::lock_guard lock(mu);
    return parked.size() == waiting;
  };
  ASSERT_TRUE(test::Eventually(allParked, std::chrono::seconds(20)));

  for (fiber::Signal* woken : parked) woken->Notify();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 200u);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(10)));
}

// A client that sends nothing, one that stops inside a head, one idle after
// its answer and one that never reads a large answer are each closed once
// their deadline has passed (within the loops' tick, on a busy machine
// somewhat later), not before; a handler slower than both deadlines still
// answers.
TEST(HttpServer, DeadlinesCloseIdleAndSlowClientsButWaitForHandlers) {
  Router router;
  router.Add(http::verb::get, "/quick", [](Ctx& c) -> Result<> {
    c.Res().Set(http::status::ok, "text/plain", "quick");
    return {};
  });
  router.Add(http::verb::get, "/big", [](Ctx& c) -> Result<> {
    c.Res().Set(http::status::ok, "text/plain", std::string(32 * 1024 * 1024, 'x'));
    return {};
  });
  router.Add(http::verb::get, "/slow", [](Ctx& c) -> Result<> {
    fiber::Signal never;
    EXPECT_FALSE(never.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1600)));
    c.Res().Set(http::status::ok, "text/plain", "done");
    return {};
  });
  Limits limits;
  limits.idleTimeout = std::chrono::seconds(1);
  limits.writeTimeout = std::chrono::seconds(1);
  limits.loops = 2;
  HttpServer server(
      router, [&](Ctx& c) { ASSERT_TRUE(c.Next()); }, limits);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  auto slow = std::async(std::launch::async, get, server.Port(), "/slow");

  auto start = std::chrono::steady_clock::now();
  net::io_context ioc;
  net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), server.Port());
  auto connect = [&] {
    net::ip::tcp::socket s(ioc);
    s.connect(at);
    return s;
  };
  auto silent = connect();
  auto partHead = connect();
  net::write(partHead, net::buffer(std::string_view("GET /quick HTTP/1.1\r\nHo")));
  auto answered = connect();
  net::write(answered, net::buffer(std::string_view("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(answered, buffer, res);
  EXPECT_EQ(res.body(), "quick");
  auto notReading = connect();
  net::write(notReading, net::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: a\r\n\r\n")));

  // The four and the slow handler's.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.OpenConnections(), 5u);
  for (int i = 0; i < 500 && server.OpenConnections() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.OpenConnections(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(slow.get(), 200u);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korvo::web

namespace korvo::web {
namespace {

// A handler that blocks its loop's thread (what code on a fiber must never
// do) stops that loop's tick: the watchdog's check says so while it lasts,
// and is content again once the loop turns.
TEST(HttpServer, LoopsTurningNamesALoopThatIsHeldUp) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Router router;
  router.Add(http::verb::get, "/stuck", [&entered, released](Ctx& c) -> Result<> {
    entered.set_value();
    released.wait();  // blocks the loop's thread on purpose
    c.Res().Set(http::status::ok, "text/plain", "done");
    return {};
  });
  HttpServer server(router, [&](Ctx& c) { ASSERT_TRUE(c.Next()); });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  constexpr std::chrono::milliseconds kWithin{1000};
  EXPECT_TRUE(test::Eventually([&] { return server.LoopsTurning(kWithin).has_value(); }, std::chrono::seconds(5)));

  auto stuck = std::async(std::launch::async, get, server.Port(), "/stuck");
  entered.get_future().wait();
  EXPECT_TRUE(test::Eventually([&] { return !server.LoopsTurning(kWithin).has_value(); }, std::chrono::seconds(5)));
  auto late = server.LoopsTurning(kWithin);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Message().starts_with("event loop ")) << late.error().Message();
  EXPECT_NE(late.error().Message().find(" has not turned for "), std::string::npos);

  release.set_value();
  EXPECT_EQ(stuck.get(), 200u);
  EXPECT_TRUE(test::Eventually([&] { return server.LoopsTurning(kWithin).has_value(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korvo::web
