// One event loop of the HTTP server: an io_context with its own thread.
//
// Request handlers run on fibers (utils/fiber) in the loop's thread, which
// spares a hand-off per request; a database wait suspends the fiber and
// leaves the thread to the loop's other connections, and work that would
// block the thread goes to the blocking-work pool (utils/blocking) while the
// fiber waits suspended. So one thread per loop serves all of its
// connections, whatever they wait for.
//
// The loop has one coarse clock: a function given to EveryTick runs in the
// loop's thread once per kTick. Deadlines checked on it cost no timer of
// their own per operation (a timer system call each time one is set or
// cancelled), and fire at most one tick late.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "utils/sync/affinity.hpp"

namespace korvo::web {

class IoLoop {
 public:
  static constexpr std::chrono::milliseconds kTick{250};

  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  // From any thread: runs tick in the loop's thread every kTick from now on,
  // in place of any tick given before.
  void EveryTick(std::function<void()> tick);
  // Stops the loop and waits for its thread.
  void Stop();
  // Aborts, in the builds with assertions, when not called on the loop's
  // thread; what names the state the caller touches.
  void CheckThread(const char* what) const { affinity_.Check(what); }

 private:
  void schedule();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      clock_;
  std::function<void()> tick_;  // only touched in the loop's thread
  [[no_unique_address]] sync::ThreadAffinity affinity_;
  std::thread thread_;
};

}  // namespace korvo::web
