// The sender of an instance's outbox: a few threads of its own that send the
// due messages as soon as a request on this instance stores one, and
// otherwise look for due mail (retries, and messages stored on other
// instances) every EMAIL_OUTBOX_INTERVAL. Each takes one message at a time,
// so a backlog goes out kSenderThreads at once. Start-up makes one when
// there is an outbox.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <vector>

#include "service/emailService/outbox.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::emailService {

inline constexpr int kSenderThreads = 4;
// The one thread that counts the stored messages after its pass: every
// thread wakes for the same mail and the same interval, so one count per
// pass of the sender keeps the gauge as fresh as a count per thread would.
inline constexpr int kCountingThread = 0;

class OutboxSender {
 public:
  OutboxSender(Outbox& outbox, std::chrono::nanoseconds interval);

  // Ends the threads: a wait ends at once, an attempt under way runs to its
  // end. Fails when they have not ended within deadline; a message one holds
  // then stays stored and is due again when its claim ends.
  errors::Result<> Stop(std::chrono::milliseconds deadline);

 private:
  void run(std::stop_token stop, bool counts) const;

  Outbox& outbox_;
  std::chrono::nanoseconds interval_;
  std::vector<std::unique_ptr<worker::Worker>> workers_;
};

}  // namespace korvo::emailService
