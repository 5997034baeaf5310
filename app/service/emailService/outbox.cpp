/*
 * Keeps sealed mail in a database table and delivers it from there with retries. Put seals
 * recipient and text as one envelope, inserts the row and, through Committed, raises the flag that
 * WaitForMail sleeps on. DeliverDue claims one due row at a time and passes it to deliver, which
 * deletes it once sent, drops it, or releases it with a later due time. The mutex guards only the
 * flag; the stored count is an atomic.
 */
#include "service/emailService/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/emailService/metrics.hpp"
#include "service/emailService/smtpClient.hpp"
#include "utils/log/log.hpp"
#include "utils/random/random.hpp"

namespace korvo::emailService {
namespace {

using errors::Error;
using errors::Fail;
using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

// The key's purpose in its derivation from AUTH_JWT_SECRET.
constexpr std::string_view kSealPurpose = "korvo mail outbox v1";
// How long a claim outlasts the longest exchange: the delete after a sent
// message, on a slow database.
constexpr auto kLeaseMargin = std::chrono::seconds(10);

// A zero delay would stay zero however often it is doubled, so RetryDelay needs a minimum above
// zero.
nanoseconds positiveOr(nanoseconds value, nanoseconds fallback) { return value.count() > 0 ? value : fallback; }

// A sealed message is the recipient, a line feed and the MIME text.
std::string envelope(std::string_view to, std::string_view message) {
  // The first line feed divides the two when deliver splits them again, so the recipient must hold
  // none; the message may hold many.
  return std::string(to).append(1, '\n').append(message);
}

}  // namespace

nanoseconds RetryDelay(std::uint32_t failures, nanoseconds min, nanoseconds max) {
  nanoseconds delay = min;
  // Stopping at max keeps the doubling from running on towards overflow. With min 30 s and max 600
  // s, one failure gives 30 s, three give 120 s, and six reach 960 s, which is cut to 600 s.
  for (std::uint32_t i = 1; i < failures && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

// cfg and families are kept by reference and must outlive the outbox. maxDelay_ is computed from
// minDelay_, so minDelay_ has to stay declared first; a configured maximum below the minimum is
// raised to it.
Outbox::Outbox(const config::EmailConfig& cfg, seal::Sealer sealer, db::Database& db, const Metrics& families)
    : cfg_(cfg),
      sealer_(std::move(sealer)),
      repo_(db),
      metrics_(families),
      limits_(smtp::Limits::From(cfg)),
      minDelay_(positiveOr(cfg.RetryMinDelay, std::chrono::seconds(30))),
      maxDelay_(std::max(minDelay_, cfg.RetryMaxDelay)) {}

errors::Result<std::unique_ptr<Outbox>> Outbox::Open(const config::EmailConfig& cfg, std::string_view secret,
                                                     db::Database& db, const Metrics& families,
                                                     std::span<const std::string> previous) {
  auto sealer = seal::Sealer::New(secret, kSealPurpose, previous);
  if (!sealer) return Fail(sealer.error());
  return std::unique_ptr<Outbox>(new Outbox(cfg, *sealer, db, families));
}

errors::Result<> Outbox::Put(std::string_view to, std::string_view message, Time deadline, db::Database* within) {
  auto sealed = sealer_.Seal(envelope(to, message));
  if (!sealed) return Fail(sealed.error());
  const outbox::OutboxRepo repo = within ? outbox::OutboxRepo(*within) : repo_;
  if (auto stored = repo.Insert(*sealed, Clock::now(), deadline); !stored) return stored;
  if (!within) Committed();
  return {};
}

void Outbox::Committed() {
  metrics_.mailStored.Inc();
  {
    // Setting the flag under the lock keeps it from slipping between a waiter's check and its
    // sleep, where the notification would be lost.
    sync::MutexLock lock(mu_);
    pending_ = true;
  }
  wake_.notify_all();
}

void Outbox::Recount() {
  auto count = repo_.Count();
  if (!count) {
    log::Error("mail outbox: counting the stored messages failed", {{"error", count.error().Message()}});
    return;
  }
  // A failed count returns earlier, so Pending goes on giving the last good number.
  pendingCount_.store(*count, std::memory_order_relaxed);
}

void Outbox::WaitForMail(std::stop_token stop, nanoseconds timeout) {
  sync::MutexLock lock(mu_);
  lock.WaitFor(wake_, stop, timeout, [this]() KORVO_REQUIRES(mu_) { return pending_; });
  // Cleared only after the wait: mail announced while the sender was still delivering leaves the
  // flag set, and the next wait returns at once.
  pending_ = false;
}

void Outbox::DeliverDue(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto claim = random::Hex(16);
    if (!claim) {
      log::Error("mail outbox: no claim id", {{"error", claim.error().Message()}});
      return;
    }
    Time now = Clock::now();
    // The claim ends only after the longest exchange plus the margin, so another sender does not
    // take the row during a slow attempt.
    auto mail = repo_.Claim(*claim, now, now + limits_.Longest() + kLeaseMargin);
    if (!mail) {
      log::Error("mail outbox: looking for due mail failed", {{"error", mail.error().Message()}});
      return;
    }
    if (!*mail) return;
    deliver(**mail, *claim);
  }
}

void Outbox::drop(const outbox::StoredMail& mail, std::string_view reason) const {
  std::string id = std::to_string(mail.ID);
  log::Error("mail outbox: message dropped", {{"message", id}, {"reason", reason}});
  metrics_.mailDropped.Inc();
  if (auto gone = repo_.Delete(mail.ID); !gone) {
    log::Error("mail outbox: deleting a message failed", {{"message", id}, {"error", gone.error().Message()}});
  }
}

void Outbox::deliver(const outbox::StoredMail& mail, std::string_view claim) const {
  if (mail.Deadline < Clock::now()) return drop(mail, "its deadline has passed");
  auto opened = sealer_.Open(mail.Sealed);
  if (!opened) return drop(mail, "it cannot be opened (sealed under another AUTH_JWT_SECRET)");
  std::string_view text = *opened;
  auto split = text.find('\n');
  std::string_view to = text.substr(0, split);
  std::string_view message = split == std::string_view::npos ? "" : text.substr(split + 1);

  auto sent = smtp::SendMail(cfg_, cfg_.FromEmail, to, message, limits_);
  std::string id = std::to_string(mail.ID);
  if (sent) {
    metrics_.mailSent.Inc();
    if (sent->afterwards) {
      log::Print(
          fmt::format("Warning: mail outbox: message {} was accepted; after that: {}", id, sent->afterwards->Message()),
          log::Level::Warn);
    }
    if (auto gone = repo_.Delete(mail.ID); !gone) {
      log::Error("mail outbox: deleting a sent message failed; it will be sent again",
                 {{"message", id}, {"error", gone.error().Message()}});
    }
    return;
  }
  std::uint32_t attempts = mail.Attempts + 1;
  log::Error("mail outbox: sending failed",
             {{"message", id}, {"attempt", std::to_string(attempts)}, {"error", sent.error().Message()}});
  // Checked before any delay is worked out, since a permanent refusal is not retried.
  if (Is(sent.error(), smtp::ErrPermanent)) return drop(mail, "the mail server refused it for good");
  Time next = Clock::now() + std::chrono::duration_cast<Clock::duration>(RetryDelay(attempts, minDelay_, maxDelay_));
  // With 40 s left and a 60 s delay, the message is dropped now instead of waiting for an attempt
  // it cannot have.
  if (next > mail.Deadline) return drop(mail, "its deadline comes before the next attempt");
  metrics_.mailRetried.Inc();
  if (auto released = repo_.Release(mail.ID, claim, next, attempts); !released) {
    log::Error("mail outbox: rescheduling a message failed; it is due when its claim ends",
               {{"message", id}, {"error", released.error().Message()}});
  }
}

}  // namespace korvo::emailService
