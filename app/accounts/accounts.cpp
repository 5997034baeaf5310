#include "accounts/accounts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "db/handle.hpp"
#include "db/migrate.hpp"
#include "utils/text/text.hpp"

namespace korvo::accounts {
namespace {

using db::Param;
using db::Row;
using model::Customer;
using model::RefreshToken;

// A name's position here is the index customerFrom reads it by, from id at 0 to deleted_at at 20.
// id must stay first, because CreateCustomer drops everything up to the first comma to get the
// columns it inserts.
constexpr std::string_view kCustomerColumns =
    "id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
    "email_verified, email_verification_token, email_verification_expires, password_reset_token, "
    "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, "
    "deleted_at";

constexpr std::string_view kFamilies = "korvo_refresh_families";
constexpr std::string_view kEpochs = "korvo_session_epochs";

// The visible customers that meet a condition on one bound value, lowest id
// first, each with its session epoch read by the same statement.
std::string customerRows(std::string_view condition) {
  return fmt::format(
      "SELECT {}, COALESCE((SELECT epoch FROM {} WHERE customer_id = {}.id), 0) FROM {} WHERE {} AND deleted_at IS "
      "NULL ORDER BY id",
      kCustomerColumns, kEpochs, Customer::TableName(), Customer::TableName(), condition);
}

// The lowest-id one of them.
std::string customerSelect(std::string_view condition) { return customerRows(condition) + " LIMIT 1"; }

const std::string& selectBy(CustomerKey key) {
  static const std::string byEmail = customerRows("email = ?");
  static const std::string byVerification = customerRows("email_verification_token = ?");
  static const std::string byReset = customerRows("password_reset_token = ?");
  static const std::string byGoogleID = customerRows("provider = 'google' AND provider_id = ?");
  switch (key) {
    case CustomerKey::EmailVerificationToken: return byVerification;
    case CustomerKey::PasswordResetToken: return byReset;
    case CustomerKey::GoogleID: return byGoogleID;
    case CustomerKey::Email:
    case CustomerKey::CollatedEmail: break;
  }
  return byEmail;
}

// Whether a row the collation found holds the value itself: an address
// matches only itself, in any ASCII letter case.
bool holds(CustomerKey key, const Row& row, std::string_view value) {
  // Only e-mail needs the second look, at column 1. Asked for "jose", a row with "Jose" is kept,
  // while one with "José", which the collation also finds, is passed over.
  return key != CustomerKey::Email || text::EqualFoldASCII(row.Text(1), value);
}

// An account whose address was never confirmed, as a registration leaves
// it; a blocked one is left to whoever blocked it.
constexpr std::string_view kUnconfirmed = "provider = 'local' AND is_active = 1 AND email_verified = 0";

// An absent time is bound as NULL, which StoreResetToken relies on: its IS NULL test lets through
// an account that has not asked for a reset yet.
Param optionalTime(const std::optional<db::Time>& t) { return t ? Param(*t) : Param(nullptr); }

Customer customerFrom(const Row& row) {
  Customer c;
  c.ID = row.Uint(0);
  c.Email = row.Text(1);
  c.Password = row.Text(2);
  c.FirstName = row.Text(3);
  c.LastName = row.Text(4);
  c.Role = row.Text(5);
  c.Provider = row.Text(6);
  c.ProviderID = row.Text(7);
  c.AvatarURL = row.Text(8);
  c.IsActive = row.Bool(9);
  c.EmailVerified = row.Bool(10);
  c.EmailVerificationToken = row.Text(11);
  c.EmailVerificationExpires = row.TimeAt(12);
  c.PasswordResetToken = row.Text(13);
  c.PasswordResetExpires = row.TimeAt(14);
  c.LastPasswordResetRequest = row.TimeAt(15);
  c.LastLoginAt = row.TimeAt(16);
  c.Lang = row.Text(17);
  c.CreatedAt = row.TimeAt(18).value_or(db::Time{});
  c.UpdatedAt = row.TimeAt(19).value_or(db::Time{});
  c.DeletedAt = row.TimeAt(20);
  c.SessionEpoch = row.Uint(21);
  return c;
}

// Every column but id, in the order of kCustomerColumns.
std::vector<Param> customerValues(const Customer& c) {
  // The values are matched to placeholders by position alone, so two swapped entries of the same
  // type would land in each other's column without an error.
  return {c.Email,
          c.Password,
          c.FirstName,
          c.LastName,
          c.Role,
          c.Provider,
          c.ProviderID,
          c.AvatarURL,
          c.IsActive,
          c.EmailVerified,
          c.EmailVerificationToken,
          optionalTime(c.EmailVerificationExpires),
          c.PasswordResetToken,
          optionalTime(c.PasswordResetExpires),
          optionalTime(c.LastPasswordResetRequest),
          optionalTime(c.LastLoginAt),
          c.Lang,
          c.CreatedAt,
          c.UpdatedAt,
          optionalTime(c.DeletedAt)};
}

// The column defaults of korvo_customers stand in for empty values.
void applyDefaults(Customer& c) {
  if (c.Role.empty()) c.Role = model::RoleUser;
  if (c.Provider.empty()) c.Provider = model::ProviderLocal;
  // false counts as empty here, so a new customer is stored active whatever the caller set.
  if (!c.IsActive) c.IsActive = true;
  if (c.Lang.empty()) c.Lang = "en";
}

Result<db::ExecResult> exec(db::Database* handle, std::string_view sql, const std::vector<Param>& params) {
  auto db = db::Handle(handle);
  if (!db) return errors::Fail(db.error());
  return (*db)->Exec(sql, params);
}

// The row count is dropped, so an update or delete that matched no row still counts as success.
Result<> done(const Result<db::ExecResult>& result) {
  if (!result) return errors::Fail(result.error());
  return {};
}

// Whether the write changed the row: false when its condition no longer held.
Result<bool> won(const Result<db::ExecResult>& result) {
  // The statement names one id, so the count is 1 or 0; 0 covers an unknown id and a deleted
  // customer as well as a failed condition.
  if (!result) return errors::Fail(result.error());
  return result->affectedRows == 1;
}

// An UPDATE of some columns of one visible customer, with updated_at; the
// condition, when given, must hold in the same statement.
std::string customerUpdate(std::string_view assignments, std::string_view condition) {
  // With "last_login_at = ?" and no condition the text ends in "SET last_login_at = ?, updated_at
  // = ? WHERE id = ? AND deleted_at IS NULL". A condition follows after one more AND, so an OR
  // inside it needs its own parentheses.
  return fmt::format("UPDATE {} SET {}, updated_at = ? WHERE id = ? AND deleted_at IS NULL{}{}", Customer::TableName(),
                     assignments, condition.empty() ? "" : " AND ", condition);
}

// Runs a customerUpdate statement: the values of the assignments, then
// updated_at and the id, then the values of the condition.
Result<db::ExecResult> update(db::Database* db, db::Time now, std::string_view sql, std::vector<Param> values,
                              std::uint64_t id, const std::vector<Param>& conditionValues) {
  // The order must mirror the placeholders of customerUpdate. For StoreResetToken the final list
  // is digest, expires, issued, now, id, latest.
  values.emplace_back(now);
  values.emplace_back(id);
  values.insert(values.end(), conditionValues.begin(), conditionValues.end());
  return exec(db, sql, values);
}

// Runs a query for a single row and passes that row to make. The row is dereferenced right after
// the error check, so a query that finds nothing has to come back from First as an error.
template <typename Record, typename Make>
Result<Record> first(db::Database* handle, std::string_view sql, const std::vector<Param>& params, Make make) {
  auto db = db::Handle(handle);
  if (!db) return errors::Fail(db.error());
  auto row = (*db)->First(sql, params);
  if (!row) return errors::Fail(row.error());
  return make(*row);
}

Result<std::uint64_t> deleted(const Result<db::ExecResult>& result) {
  if (!result) return errors::Fail(result.error());
  return result->affectedRows;
}

// The tables of sessions, with an id primary key each; the index names are
// idx_<table>_<column>.
constexpr db::Column kRefreshColumns[] = {
    {"customer_id", "BIGINT UNSIGNED NOT NULL"},
    {"token_hash", "VARCHAR(64) NOT NULL"},
    {"expires_at", "DATETIME(3) NOT NULL"},
    {"created_at", "DATETIME(3) NULL DEFAULT NULL"},
    {"family_id", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
    {"rotated_at", "DATETIME(3) NULL DEFAULT NULL"},
};
constexpr db::Index kRefreshIndexes[] = {{"token_hash", true}, {"customer_id"}, {"family_id"}, {"expires_at"}};
constexpr db::Column kFamilyColumns[] = {
    {"customer_id", "BIGINT UNSIGNED NOT NULL"},
    {"epoch", "BIGINT UNSIGNED NOT NULL"},
    {"created_at", "DATETIME(3) NOT NULL"},
    {"revoked_at", "DATETIME(3) NULL DEFAULT NULL"},
};
constexpr db::Index kFamilyIndexes[] = {{"customer_id"}};
constexpr db::Column kEpochColumns[] = {
    {"customer_id", "BIGINT UNSIGNED NOT NULL"},
    {"epoch", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
};
constexpr db::Index kEpochIndexes[] = {{"customer_id", true}};

// Whether the family f is live: not revoked, and started under the epoch
// its account has now (0 while the account has no row).
//
// Why this is enough, whatever the timing. A token signs in only when a
// statement that reads its row also finds its family live (FindRefreshToken),
// and nothing ever makes a family live again: revoked_at is never cleared,
// an epoch only grows, and f.epoch never changes. So once a revocation or an
// epoch's move has committed, every token of the families it ended is
// refused, the ones that requests under way store afterwards as much as the
// older ones:
//   - a login reads the account with its epoch in one statement (one
//     snapshot), and a reset stores the new password before it moves the
//     epoch; so a login that saw the old password saw the old epoch, and
//     the family it starts under it is dead once the reset has answered;
//   - a rotation stores its new token in the old token's family, so the
//     new token ends with it: with the reset's epoch, with a logout of
//     that family, with a reuse that revokes it;
//   - a logout racing a rotation of the same token revokes the family the
//     rotation stores into.
// The guard of CreateRefreshToken only keeps a request from answering with
// a token that is dead already. Its INSERT ... SELECT ... LOCK IN SHARE MODE
// takes a shared lock on the family row it reads (and, under REPEATABLE
// READ, the server's default, on the epoch row), and the UPDATE that
// revokes the family or moves the epoch takes an exclusive lock on that
// row, so on one server each waits for the other: either the token is
// stored first and ended by the write that follows, or the write comes
// first and nothing is stored. On a Galera cluster those shared locks
// are each node's own; there the guard may let a token into a family that
// another node ended a moment before, and that token is refused like the
// others.
constexpr std::string_view kLiveFamily =
    "f.revoked_at IS NULL AND f.epoch = COALESCE((SELECT e.epoch FROM korvo_session_epochs e WHERE e.customer_id = "
    "f.customer_id), 0)";

}  // namespace

Result<> AccountsRepo::InTransaction(const std::function<Result<>(const AccountsRepo&, db::Database&)>& body) const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  return (*db)->InTransaction([&](db::Database& tx) { return body(AccountsRepo(&tx, now_), tx); });
}

// Walks the matches in id order and returns the first that holds accepts. No rows at all and no
// accepted row both end as db::ErrRecordNotFound.
Result<Customer> AccountsRepo::FindCustomer(CustomerKey key, std::string_view value) const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  auto rows = (*db)->Query(selectBy(key), {std::string(value)});
  if (!rows) return errors::Fail(rows.error());
  for (const Row& row : *rows) {
    if (holds(key, row, value)) return customerFrom(row);
  }
  return errors::Fail(db::ErrRecordNotFound);
}

Result<Customer> AccountsRepo::FindCustomerByID(std::uint64_t id) const {
  static const std::string sql = customerSelect("id = ?");
  return first<Customer>(db_, sql, {id}, customerFrom);
}

Result<> AccountsRepo::CreateCustomer(Customer& c) const {
  // find(',') + 2 skips "id, ", so the list starts at email; each remaining name needs one
  // placeholder and one entry in customerValues.
  static const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  Customer::TableName(), kCustomerColumns.substr(kCustomerColumns.find(',') + 2));
  // The work is done on a copy, which replaces the caller's record only after the insert
  // succeeded; a failed insert leaves that record untouched.
  Customer row = c;
  applyDefaults(row);
  row.CreatedAt = row.UpdatedAt = now_();
  auto result = exec(db_, sql, customerValues(row));
  if (!result) return errors::Fail(result.error());
  row.ID = result->lastInsertId;
  c = std::move(row);
  return {};
}

// at goes into last_login_at, while updated_at gets the repository's own clock, so the two may
// differ.
Result<> AccountsRepo::SaveLastLogin(std::uint64_t id, db::Time at) const {
  static const std::string sql = customerUpdate("last_login_at = ?", "");
  return done(update(db_, now_(), sql, {at}, id, {}));
}

// Clearing the digest in the statement that tests it makes it work once: of two requests with the
// same digest, the second no longer matches and gets false. The expiry is not tested here.
Result<bool> AccountsRepo::ConsumeVerificationToken(std::uint64_t id, std::string_view digest) const {
  static const std::string sql = customerUpdate(
      "is_active = 1, email_verified = 1, email_verification_token = '', email_verification_expires = NULL",
      "email_verification_token = ?");
  return won(update(db_, now_(), sql, {}, id, {std::string(digest)}));
}

Result<bool> AccountsRepo::StoreResetToken(std::uint64_t id, std::string_view digest, db::Time expires, db::Time issued,
                                           std::chrono::nanoseconds spacing) const {
  static const std::string sql =
      customerUpdate("password_reset_token = ?, password_reset_expires = ?, last_password_reset_request = ?",
                     "(last_password_reset_request IS NULL OR last_password_reset_request <= ?)");
  db::Time latest = issued - std::chrono::duration_cast<db::Time::duration>(spacing);
  return won(update(db_, now_(), sql, {std::string(digest), expires, issued}, id, {latest}));
}

Result<bool> AccountsRepo::ConsumeResetToken(std::uint64_t id, std::string_view digest,
                                             std::string_view passwordHash) const {
  // The new hash and the clearing of the digest are one write, so a digest can set a password only
  // once.
  static const std::string sql = customerUpdate(
      "password = ?, password_reset_token = '', password_reset_expires = NULL", "password_reset_token = ?");
  return won(update(db_, now_(), sql, {std::string(passwordHash)}, id, {std::string(digest)}));
}

Result<bool> AccountsRepo::ReplaceRegistration(std::uint64_t id, const Customer& c,
                                               std::chrono::nanoseconds spacing) const {
  static const std::string sql = customerUpdate(
      "email = ?, password = ?, first_name = ?, last_name = ?, lang = ?, email_verification_token = ?, "
      "email_verification_expires = ?",
      fmt::format("{} AND (email_verification_expires IS NULL OR email_verification_expires <= ?)", kUnconfirmed));
  db::Time expires = c.EmailVerificationExpires.value_or(now_());
  db::Time latest = expires - std::chrono::duration_cast<db::Time::duration>(spacing);
  return won(update(db_, now_(), sql,
                    {c.Email, c.Password, c.FirstName, c.LastName, c.Lang, c.EmailVerificationToken,
                     optionalTime(c.EmailVerificationExpires)},
                    id, {latest}));
}

Result<std::uint64_t> AccountsRepo::DeleteExpiredRegistrations(db::Time cutoff, std::chrono::nanoseconds lifetime,
                                                               std::uint64_t limit) const {
  static const std::string sql = fmt::format(
      "DELETE FROM {} WHERE {} AND deleted_at IS NULL AND (email_verification_expires < ? OR "
      "(email_verification_expires IS NULL AND created_at < ?)) ORDER BY id LIMIT ?",
      Customer::TableName(), kUnconfirmed);
  auto result = exec(db_, sql, {cutoff, cutoff - std::chrono::duration_cast<db::Time::duration>(lifetime), limit});
  if (!result) return errors::Fail(result.error());
  return result->affectedRows;
}

Result<> AccountsRepo::SaveAvatar(std::uint64_t id, std::string_view avatarURL) const {
  static const std::string sql = customerUpdate("avatar_url = ?", "");
  return done(update(db_, now_(), sql, {std::string(avatarURL)}, id, {}));
}

Result<bool> AccountsRepo::LinkGoogle(std::uint64_t id, const GoogleLink& link, bool onlyUnconfirmed) const {
  // The assignments run left to right, so those before email_verified still
  // see whether the address was confirmed before this statement.
  static const std::string sql = customerUpdate(
      "password = IF(email_verified, password, ''), "
      "email_verification_token = IF(email_verified, email_verification_token, ''), "
      "email_verification_expires = IF(email_verified, email_verification_expires, NULL), "
      "email = IF(email_verified, email, ?), first_name = IF(email_verified, first_name, ?), "
      "last_name = IF(email_verified, last_name, ?), lang = IF(email_verified, lang, ?), "
      "email_verified = 1, provider = ?, provider_id = ?, avatar_url = ?",
      "(email_verified = 0 OR ?)");
  return won(
      update(db_, now_(), sql,
             {std::string(link.email), std::string(link.firstName), std::string(link.lastName), std::string(link.lang),
              std::string(model::ProviderGoogle), std::string(link.googleID), std::string(link.avatarURL)},
             id, {!onlyUnconfirmed}));
}

Result<> AccountsRepo::MigrateRefreshTokens() const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  if (auto done = db::MigrateTable(**db, RefreshToken::TableName(), kRefreshColumns, kRefreshIndexes); !done) {
    return done;
  }
  if (auto done = db::MigrateTable(**db, kFamilies, kFamilyColumns, kFamilyIndexes); !done) return done;
  return db::MigrateTable(**db, kEpochs, kEpochColumns, kEpochIndexes);
}

Result<std::uint64_t> AccountsRepo::CreateRefreshFamily(std::uint64_t customerID, std::uint64_t epoch) const {
  static const std::string sql =
      fmt::format("INSERT INTO {} (customer_id, epoch, created_at) VALUES (?, ?, UTC_TIMESTAMP(3))", kFamilies);
  auto result = exec(db_, sql, {customerID, epoch});
  if (!result) return errors::Fail(result.error());
  return result->lastInsertId;
}

Result<bool> AccountsRepo::CreateRefreshToken(RefreshToken& token) const {
  static const std::string sql = fmt::format(
      "INSERT INTO {} (customer_id, family_id, token_hash, expires_at, created_at) SELECT f.customer_id, f.id, ?, ?, ? "
      "FROM {} f WHERE f.id = ? AND {} LOCK IN SHARE MODE",
      RefreshToken::TableName(), kFamilies, kLiveFamily);
  db::Time created = now_();
  auto result = exec(db_, sql, {token.TokenHash, db::Utc{token.ExpiresAt}, db::Utc{created}, token.FamilyID});
  if (!result) return errors::Fail(result.error());
  if (result->affectedRows != 1) return false;
  token.ID = result->lastInsertId;
  token.CreatedAt = created;
  return true;
}

Result<AccountsRepo::FoundRefreshToken> AccountsRepo::FindRefreshToken(std::string_view tokenHash) const {
  static const std::string sql = fmt::format(
      "SELECT t.id, t.customer_id, t.token_hash, t.expires_at, t.created_at, t.family_id, "
      "COALESCE(f.id IS NOT NULL AND {}, 0), TIMESTAMPDIFF(MICROSECOND, t.rotated_at, UTC_TIMESTAMP(3)) "
      "FROM {} t LEFT JOIN {} f ON f.id = t.family_id WHERE t.token_hash = ? ORDER BY t.id LIMIT 1",
      kLiveFamily, RefreshToken::TableName(), kFamilies);
  return first<FoundRefreshToken>(db_, sql, {std::string(tokenHash)}, [](const Row& row) {
    FoundRefreshToken found{RefreshToken{row.Uint(0), row.Uint(1), row.Text(2), row.UtcAt(3).value_or(db::Time{}),
                                         row.UtcAt(4), row.Uint(5)},
                            row.Bool(6), std::nullopt};
    if (!row.Null(7)) found.rotatedAgo = std::chrono::microseconds(row.Int(7));
    return found;
  });
}

Result<bool> AccountsRepo::MarkRefreshTokenRotated(std::uint64_t id) const {
  static const std::string sql = fmt::format(
      "UPDATE {} SET rotated_at = UTC_TIMESTAMP(3) WHERE id = ? AND rotated_at IS NULL", RefreshToken::TableName());
  return won(exec(db_, sql, {id}));
}

Result<> AccountsRepo::DeleteRefreshToken(std::uint64_t id) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE id = ?", RefreshToken::TableName());
  return done(exec(db_, sql, {id}));
}

Result<> AccountsRepo::RevokeRefreshFamily(std::uint64_t familyID) const {
  static const std::string sql =
      fmt::format("UPDATE {} SET revoked_at = UTC_TIMESTAMP(3) WHERE id = ? AND revoked_at IS NULL", kFamilies);
  return done(exec(db_, sql, {familyID}));
}

Result<> AccountsRepo::RevokeRefreshFamiliesOf(std::uint64_t customerID, std::uint64_t except) const {
  static const std::string sql = fmt::format(
      "UPDATE {} SET revoked_at = UTC_TIMESTAMP(3) WHERE customer_id = ? AND id <> ? AND revoked_at IS NULL",
      kFamilies);
  return done(exec(db_, sql, {customerID, except}));
}

Result<> AccountsRepo::AdvanceSessionEpoch(std::uint64_t customerID) const {
  static const std::string sql = fmt::format(
      "INSERT INTO {} (customer_id, epoch) VALUES (?, 1) ON DUPLICATE KEY UPDATE epoch = epoch + 1", kEpochs);
  return done(exec(db_, sql, {customerID}));
}

Result<std::uint64_t> AccountsRepo::DeleteExpiredRefreshTokens(db::Time now, std::uint64_t limit) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE expires_at < ? LIMIT ?", RefreshToken::TableName());
  return deleted(exec(db_, sql, {db::Utc{now}, limit}));
}

// Only families found ended are read, never their absence: a family that
// this statement cannot see yet may already have a token.
Result<std::uint64_t> AccountsRepo::DeleteEndedRefreshTokens(std::uint64_t limit) const {
  static const std::string sql =
      fmt::format("DELETE FROM {} WHERE family_id = 0 OR family_id IN (SELECT f.id FROM {} f WHERE NOT ({})) LIMIT ?",
                  RefreshToken::TableName(), kFamilies, kLiveFamily);
  return deleted(exec(db_, sql, {limit}));
}

// A family gets its first token the moment after it is made; olderThan
// leaves those alone.
Result<std::uint64_t> AccountsRepo::DeleteEmptyRefreshFamilies(std::chrono::seconds olderThan,
                                                               std::uint64_t limit) const {
  static const std::string sql = fmt::format(
      "DELETE FROM {} WHERE NOT EXISTS (SELECT 1 FROM {} t WHERE t.family_id = {}.id) "
      "AND (revoked_at IS NOT NULL OR created_at < UTC_TIMESTAMP(3) - INTERVAL ? SECOND) LIMIT ?",
      kFamilies, RefreshToken::TableName(), kFamilies);
  return deleted(exec(db_, sql, {static_cast<std::int64_t>(olderThan.count()), limit}));
}

}  // namespace korvo::accounts
