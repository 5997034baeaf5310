/*
 * Registers four counters for the mail outbox in the constructor and keeps the references the
 * registry returns, which the outbox then increments as messages move through it.
 */
#include "service/emailService/metrics.hpp"

namespace korvo::emailService {

Metrics::Metrics(metrics::Registry& r)
    : mailStored(r.AddCounter("korvo_mail_stored_total", "Messages stored in the mail outbox.")),
      mailSent(r.AddCounter("korvo_mail_sent_total", "Messages the mail server accepted.")),
      mailRetried(r.AddCounter("korvo_mail_retried_total", "Failed attempts at a message that is tried again.")),
      mailDropped(r.AddCounter("korvo_mail_dropped_total", "Messages dropped from the outbox unsent.")) {}

}  // namespace korvo::emailService
