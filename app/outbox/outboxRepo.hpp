// The mail outbox table, korvo_mail_outbox: messages stored by requests and
// sent by the outbox's sender on any instance. Each row holds one sealed
// message (recipient and MIME text), when it is next due, its deadline, the
// attempts made and the claim of the sender that holds it.
//
// A claim is one conditional UPDATE of the most overdue row: it sets a
// random claim id and moves the row's due time to the end of the claim's
// lease, so the row is no longer due for anyone else. Two senders that race
// for a row on one server meet its row lock, and the second finds it no
// longer due; on a Galera cluster the write certified second is refused as a
// deadlock and, run again, finds the same. A sender that dies holding a row
// leaves it due again when the lease ends.
//
// Every time in the table (due_at, deadline, created_at) is UTC, so that
// instances in different time zones, or across a daylight-saving change,
// agree on what is due, whose lease has ended and what is past its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/mariadb.hpp"

namespace korvo::outbox {

using errors::Result;
using Time = std::chrono::system_clock::time_point;

struct StoredMail {
  std::uint64_t ID = 0;
  std::string Sealed;
  Time Deadline;
  std::uint32_t Attempts = 0;
};

class OutboxRepo {
 public:
  // db may be a transaction's handle (db::Database::InTransaction): a row
  // inserted through it is stored with the rest of that transaction.
  explicit OutboxRepo(db::Database& db) : db_(db) {}

  static constexpr std::string_view TableName() { return "korvo_mail_outbox"; }

  // Creates the table or brings it up to date.
  Result<> Migrate() const;
  Result<> Insert(std::string_view sealed, Time due, Time deadline) const;
  // The row due longest at now, claimed as `claim` until leaseEnd; nothing
  // when no row is due.
  Result<std::optional<StoredMail>> Claim(std::string_view claim, Time now, Time leaseEnd) const;
  Result<> Delete(std::uint64_t id) const;
  // Releases a claimed row to be due again at `due` after `attempts`
  // attempts; a row claimed by another sender meanwhile stays theirs.
  Result<> Release(std::uint64_t id, std::string_view claim, Time due, std::uint32_t attempts) const;
  // How many messages the table holds.
  Result<std::uint64_t> Count() const;

 private:
  db::Database& db_;
};

}  // namespace korvo::outbox
