// One event loop of the HTTP server: an io_context with its own thread.
//
// Request handlers run on fibers (utils/fiber) in the loop's thread, which
// spares a hand-off per request; a database wait suspends the fiber and
// leaves the thread to the loop's other connections. A handler that blocks
// its thread on a peer (a mail server, Google) or on a password hash holds a
// blocking::Scope; when every thread of the loop has been inside one for
// longer than the server's patience, a spare thread (woken, or made) runs the
// loop so that its other connections keep being served, and may resume their
// fibers. Spares step aside as soon as another thread runs the loop again and
// leave after a minute of rest.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "utils/blocking/blocking.hpp"

namespace korvo::web {

class IoLoop final : public blocking::Hooks {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  // Stops the loop and waits for its threads.
  void Stop();

  void EnterBlocking() override;
  void LeaveBlocking() override;

  // Called by the server's watchdog: hands the loop to a spare thread when
  // every thread running it has waited on a peer for longer than patience.
  void HandOffIfStalled(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds patience);

 private:
  void handOff();
  void runSpare();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<int> running_{0};  // threads running the loop, not blocked
  std::atomic<std::chrono::steady_clock::rep> stalledSince_{0};  // when running_ last fell to 0
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  int spares_ = 0;
  int parked_ = 0;
  int wanted_ = 0;
  bool stopping_ = false;
  std::thread primary_;
};

}  // namespace korvo::web
