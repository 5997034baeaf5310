// The sender of an instance's outbox: a thread of its own that sends the due
// messages as soon as a request on this instance stores one, and otherwise
// looks for due mail (retries, and messages stored on other instances)
// every EMAIL_OUTBOX_INTERVAL. Start-up makes one when there is an outbox.
#pragma once

#include <chrono>
#include <stop_token>

#include "service/emailService/outbox.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::emailService {

class OutboxSender {
 public:
  OutboxSender(Outbox& outbox, std::chrono::nanoseconds interval);

  // Ends the thread: a wait ends at once, an attempt under way runs to its
  // end. Fails when it has not ended within deadline; the message it holds
  // then stays stored and is due again when its claim ends.
  errors::Result<> Stop(std::chrono::milliseconds deadline) { return worker_.Stop(deadline); }

 private:
  void run(std::stop_token stop) const;

  Outbox& outbox_;
  std::chrono::nanoseconds interval_;
  worker::Worker worker_;
};

}  // namespace korvo::emailService
