// One event loop of the HTTP server: an io_context with its own thread.
//
// Request handlers run inline on the loop's thread, which spares a hand-off
// per request. A handler that waits on a peer holds a blocking::Scope; when
// every thread of the loop is inside one, a spare thread (woken, or made) runs
// the loop so that its other connections keep being served. Spares step aside
// as soon as another thread runs the loop again and leave after a minute of
// rest.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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

 private:
  void runSpare();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<int> running_{0};  // threads running the loop, not blocked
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
