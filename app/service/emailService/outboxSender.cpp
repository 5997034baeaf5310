/*
 * Runs a fixed set of worker threads that each loop through delivering due mail and then waiting
 * for more, with one of them also refreshing the stored count between the two.
 */
#include "service/emailService/outboxSender.hpp"

#include <algorithm>

namespace korvo::emailService {

OutboxSender::OutboxSender(Outbox& outbox, std::chrono::nanoseconds interval)
    : outbox_(outbox), interval_(interval.count() > 0 ? interval : std::chrono::seconds(5)) {
  for (int i = 0; i < kSenderThreads; ++i) {
    workers_.push_back(std::make_unique<worker::Worker>(
        "the mail outbox's sender", [this, i](std::stop_token stop) { run(stop, i == kCountingThread); }));
  }
}

errors::Result<> OutboxSender::Stop(std::chrono::milliseconds deadline) {
  for (auto& worker : workers_) worker->RequestStop();
  // One end time serves all workers: if the first takes 4 s of a 10 s deadline, the rest share the
  // remaining 6 s.
  auto end = std::chrono::steady_clock::now() + deadline;
  for (auto& worker : workers_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (auto stopped = worker->Stop(std::max(left, std::chrono::milliseconds(0))); !stopped) return stopped;
  }
  return {};
}

void OutboxSender::run(std::stop_token stop, bool counts) const {
  while (!stop.stop_requested()) {
    outbox_.DeliverDue(stop);
    if (counts) outbox_.Recount();
    outbox_.WaitForMail(stop, interval_);
  }
}

}  // namespace korvo::emailService
