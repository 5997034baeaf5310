// A thread of its own for background work that runs until asked to stop,
// with a stop that waits a bounded time: work that hangs on a peer (a
// database, a mail server) cannot hold up the end of the process for long.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "utils/errors/errors.hpp"

namespace korvo::worker {

class Worker {
 public:
  // Starts body on a new thread; `what` names the work in Stop's error.
  Worker(std::string what, std::function<void(std::stop_token)> body);
  // Ends the thread like Stop, without a deadline.
  ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks the body to end, without waiting.
  void RequestStop() { thread_.request_stop(); }
  // Asks the body to end and waits for it. Fails when it has not ended
  // within deadline; it then runs on.
  errors::Result<> Stop(std::chrono::milliseconds deadline);

 private:
  std::string what_;
  std::future<void> ended_;
  std::jthread thread_;
};

// Waits for d, or until stop is requested (at once then); false when stopped.
bool Pause(std::stop_token stop, std::chrono::nanoseconds d);

// The body of a worker that does one thing every interval: calls tick one
// interval after the start and after each call, until stop is requested. A
// wait ends at once then; a tick under way runs to its end. Intervals are
// capped at a year, so that now plus the interval cannot overflow.
void RunEvery(std::stop_token stop, std::chrono::nanoseconds interval, const std::function<void()>& tick);

}  // namespace korvo::worker
