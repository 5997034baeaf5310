/*
 * Keeps queued mail in a table and hands it to senders one row at a time. Insert stores a message,
 * Claim leases the most overdue one to a sender, and that sender ends the lease with Delete or
 * Release. The statements need the table that Migrate sets up. Nothing is held in memory between
 * calls, so the rows are the only shared state.
 */
#include "outbox/outboxRepo.hpp"

#include <fmt/format.h>

#include "db/migrate.hpp"

namespace korvo::outbox {
namespace {

constexpr db::Column kColumns[] = {
    {"sealed", "MEDIUMTEXT NOT NULL"},          {"due_at", "DATETIME(3) NOT NULL"},
    {"deadline", "DATETIME(3) NOT NULL"},       {"attempts", "INT UNSIGNED NOT NULL DEFAULT 0"},
    {"claim", "VARCHAR(32) NULL DEFAULT NULL"}, {"created_at", "DATETIME(3) NULL DEFAULT NULL"},
};
// Claim searches by due_at in its UPDATE and by claim in the SELECT that follows.
constexpr db::Index kIndexes[] = {{"due_at"}, {"claim"}};

// Drops the affected row count, so a statement that matched no row still counts as success.
Result<> done(const Result<db::ExecResult>& result) {
  if (!result) return errors::Fail(result.error());
  return {};
}

}  // namespace

Result<> OutboxRepo::Migrate() const { return db::MigrateTable(db_, TableName(), kColumns, kIndexes); }

// The claim column is not named, so a new row starts with NULL, held by nobody.
Result<> OutboxRepo::Insert(std::string_view sealed, Time due, Time deadline) const {
  static const std::string sql = fmt::format(
      "INSERT INTO {} (sealed, due_at, deadline, attempts, created_at) VALUES (?, ?, ?, 0, ?)", TableName());
  return done(
      db_.Exec(sql, {std::string(sealed), db::Utc{due}, db::Utc{deadline}, db::Utc{std::chrono::system_clock::now()}}));
}

Result<std::uint64_t> OutboxRepo::Count() const {
  static const std::string sql = fmt::format("SELECT COUNT(*) FROM {}", TableName());
  auto rows = db_.Query(sql, {});
  if (!rows) return errors::Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Uint(0);
}

// The UPDATE cannot return the row it took, so a second statement finds it by the claim id. That
// id must therefore be new for each call: with a reused one the SELECT could return a row taken
// earlier.
Result<std::optional<StoredMail>> OutboxRepo::Claim(std::string_view claim, Time now, Time leaseEnd) const {
  static const std::string take =
      fmt::format("UPDATE {} SET claim = ?, due_at = ? WHERE due_at <= ? ORDER BY due_at, id LIMIT 1", TableName());
  static const std::string read =
      fmt::format("SELECT id, sealed, deadline, attempts FROM {} WHERE claim = ? LIMIT 1", TableName());
  auto taken = db_.Exec(take, {std::string(claim), db::Utc{leaseEnd}, db::Utc{now}});
  if (!taken) return errors::Fail(taken.error());
  if (taken->affectedRows == 0) return std::nullopt;
  auto rows = db_.Query(read, {std::string(claim)});
  if (!rows) return errors::Fail(rows.error());
  // The row can be gone by now if the lease ended and another sender took it in between.
  if (rows->empty()) return std::nullopt;
  const db::Row& row = rows->front();
  return StoredMail{row.Uint(0), row.Text(1), row.UtcAt(2).value_or(Time{}), static_cast<std::uint32_t>(row.Uint(3))};
}

Result<> OutboxRepo::Delete(std::uint64_t id) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE id = ?", TableName());
  return done(db_.Exec(sql, {id}));
}

// The attempts count changes only here, not in Claim, so a sender that dies leaves it as it was.
// When the claim no longer matches, no row changes and the call still succeeds.
Result<> OutboxRepo::Release(std::uint64_t id, std::string_view claim, Time due, std::uint32_t attempts) const {
  static const std::string sql =
      fmt::format("UPDATE {} SET claim = NULL, due_at = ?, attempts = ? WHERE id = ? AND claim = ?", TableName());
  return done(db_.Exec(sql, {db::Utc{due}, static_cast<std::uint64_t>(attempts), id, std::string(claim)}));
}

}  // namespace korvo::outbox
