// One event loop of the HTTP server: an io_context with its own thread.
//
// Request handlers run on fibers (utils/fiber) in the loop's thread, which
// spares a hand-off per request; a database wait suspends the fiber and
// leaves the thread to the loop's other connections, and work that would
// block the thread goes to the blocking-work pool (utils/blocking) while the
// fiber waits suspended. So one thread per loop serves all of its
// connections, whatever they wait for.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace korvo::web {

class IoLoop {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  // Stops the loop and waits for its thread.
  void Stop();

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace korvo::web
