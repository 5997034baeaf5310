/*
 * Runs the body on a jthread and fulfils a promise once it returns, which lets Stop wait with a
 * time limit that a plain join lacks.
 */
#include "utils/worker/worker.hpp"

#include <fmt/format.h>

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
  // After a successful Stop the thread is no longer joinable, so a repeated call skips the join.
  if (thread_.joinable()) thread_.join();
  return {};
}

}  // namespace korvo::worker
