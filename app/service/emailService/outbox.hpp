// The durable outbox: requests store each message (Put) in korvo_mail_outbox
// and return without talking to the mail server; a sender on every instance
// (OutboxSender) takes due messages one at a time with a claim that no two
// senders can both win (see outbox/outboxRepo.hpp), sends each one and
// deletes it once the server has answered 250 to its data, whatever the
// QUIT after it meets (that is logged as a warning).
//
// A failed attempt (a refused or dropped connection, TLS, a time limit, a
// 4xx reply) is logged with the server's reply and tried again after
// RetryMinDelay, doubling up to RetryMaxDelay, until the message's deadline
// (the lifetime of the token it carries). A message past its deadline,
// refused for good (a 5xx reply at any step, an address outside ASCII
// without SMTPUTF8) or that cannot be opened is deleted with a log line.
// Messages are sealed with AES-256-GCM under a key derived from
// AUTH_JWT_SECRET, and opened under that one or one derived from an
// AUTH_JWT_PREVIOUS_SECRETS entry, so a rolling change of the secret loses no
// mail; nothing of their text and no address is logged. Every time the table
// holds is UTC (see outbox/outboxRepo.hpp).
//
// Delivery is at least once: a message is sent again when the server may
// have taken it while its 250 never came (the connection dropped, the final
// reply's limit passed or a stop ended the wait after the final dot), or
// when the process ends between that 250 and the delete (then once the
// claim, which outlasts the longest exchange the limits allow, has ended).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "outbox/outboxRepo.hpp"
#include "service/emailService/metrics.hpp"
#include "service/emailService/smtpClient.hpp"
#include "utils/errors/errors.hpp"
#include "utils/seal/seal.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::emailService {

using Time = std::chrono::system_clock::time_point;

// The wait before the next attempt after `failures` failed ones: min, then
// doubling, at most max.
std::chrono::nanoseconds RetryDelay(std::uint32_t failures, std::chrono::nanoseconds min, std::chrono::nanoseconds max);

class Outbox {
 public:
  // The outbox in db, whose table must be up to date (OutboxRepo::Migrate),
  // sealing with a key derived from secret; cfg names the mail server and
  // the delays. Its mail is counted in families.
  // Mail sealed under one of previous (earlier values of the secret) still
  // opens; new mail is sealed under secret.
  static errors::Result<std::unique_ptr<Outbox>> Open(const config::EmailConfig& cfg, std::string_view secret,
                                                      db::Database& db, const Metrics& families,
                                                      std::span<const std::string> previous = {});

  // Stores message (the MIME text) for `to` until deadline, due at once, and
  // wakes this instance's sender. Stored within a transaction (within, see
  // db::Database::InTransaction), the message is part of it, and neither
  // counted nor announced until the caller calls Committed once that
  // transaction has committed and the row can be seen.
  errors::Result<> Put(std::string_view to, std::string_view message, Time deadline, db::Database* within = nullptr);
  // Counts a message stored and wakes this instance's sender for it.
  void Committed();
  // Sends the due messages, one at a time, until none is due or stop is
  // requested; an attempt under way runs to its end.
  void DeliverDue(std::stop_token stop);
  // Waits until a Put on this instance, stop, or timeout.
  void WaitForMail(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Counts the messages stored, for Pending; the sender calls it once per
  // pass of all its threads.
  void Recount();
  // The messages stored, as the latest Recount found them.
  std::uint64_t Pending() const { return pendingCount_.load(std::memory_order_relaxed); }

 private:
  Outbox(const config::EmailConfig& cfg, seal::Sealer sealer, db::Database& db, const Metrics& families);
  // One attempt at a claimed message, and what follows from it.
  void deliver(const outbox::StoredMail& mail, std::string_view claim) const;
  void drop(const outbox::StoredMail& mail, std::string_view reason) const;

  const config::EmailConfig& cfg_;
  seal::Sealer sealer_;
  outbox::OutboxRepo repo_;
  const Metrics& metrics_;
  smtp::Limits limits_;
  std::chrono::nanoseconds minDelay_, maxDelay_;
  sync::Mutex mu_;
  std::condition_variable_any wake_;
  bool pending_ KORVO_GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> pendingCount_{0};
};

}  // namespace korvo::emailService
