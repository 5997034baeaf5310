/*
 * Runs a body on its own thread and signals its end through a promise, because joining a thread
 * has no time limit while waiting on a future does.
 */
#include "utils/worker/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "utils/sync/sync.hpp"

namespace korvo::worker {

Worker::Worker(std::string what, std::function<void(std::stop_token)> body) : what_(std::move(what)) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::jthread([body = std::move(body), ended = std::move(ended)](std::stop_token stop) mutable {
    body(stop);
    ended.set_value();
  });
}

errors::Result<> Worker::Stop(std::chrono::milliseconds deadline) {
  thread_.request_stop();
  if (ended_.wait_for(deadline) != std::future_status::ready) {
    return errors::Fail(errors::Error(fmt::format("{} did not end within {:g} s", what_, deadline.count() / 1000.0)));
  }
  // The body has ended, so this join is short. A repeated Stop finds the future still ready and
  // the thread no longer joinable, and succeeds again.
  if (thread_.joinable()) thread_.join();
  return {};
}

bool Pause(std::stop_token stop, std::chrono::nanoseconds d) {
  sync::Mutex mu;
  std::condition_variable_any wake;
  sync::MutexLock lock(mu);
  // Nothing notifies wake: the wait ends by the stop token or by time.
  return !lock.WaitFor(wake, stop, d, [&] { return stop.stop_requested(); });
}

void RunEvery(std::stop_token stop, std::chrono::nanoseconds interval, const std::function<void()>& tick) {
  constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);
  interval = std::min(interval, kLongestWait);
  while (Pause(stop, interval)) tick();
}

}  // namespace korvo::worker
