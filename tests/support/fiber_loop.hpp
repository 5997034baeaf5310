// An event loop of the tests' own: an io_context run by one thread, on whose
// fibers (or on threads of their own) tests run the code under test.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "utils/fiber/fiber.hpp"

namespace korvo::test {

enum class On { Thread, Fiber };

inline const char* Name(On on) { return on == On::Thread ? "on a thread" : "on a fiber"; }

class FiberLoop {
 public:
  FiberLoop() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~FiberLoop() {
    work_.reset();
    thread_.join();
  }
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Starts fn on a fiber of the loop, or on a thread of its own; the future
  // is ready once fn has returned.
  std::future<void> Launch(On on, std::function<void()> fn) {
    if (on == On::Thread) return std::async(std::launch::async, std::move(fn));
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    fiber::Start(ioc_.get_executor(), [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return future;
  }

  // Runs fn as Launch does and waits for it.
  void Run(On on, std::function<void()> fn) { Launch(on, std::move(fn)).get(); }

  boost::asio::io_context& Context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace korvo::test
