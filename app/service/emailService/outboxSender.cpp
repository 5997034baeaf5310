#include "service/emailService/outboxSender.hpp"

namespace korvo::emailService {

OutboxSender::OutboxSender(Outbox& outbox, std::chrono::nanoseconds interval)
    : outbox_(outbox),
      interval_(interval.count() > 0 ? interval : std::chrono::seconds(5)),
      worker_("the mail outbox's sender", [this](std::stop_token stop) { run(stop); }) {}

void OutboxSender::run(std::stop_token stop) const {
  while (!stop.stop_requested()) {
    outbox_.DeliverDue(stop);
    outbox_.WaitForMail(stop, interval_);
  }
}

}  // namespace korvo::emailService
