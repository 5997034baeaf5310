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

constexpr std::string_view kCustomerColumns =
    "id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
    "email_verified, email_verification_token, email_verification_expires, password_reset_token, "
    "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, "
    "deleted_at";

// The visible customers that meet a condition on one bound value, lowest id first.
std::string customerRows(std::string_view condition) {
  return fmt::format("SELECT {} FROM {} WHERE {} AND deleted_at IS NULL ORDER BY id", kCustomerColumns,
                     Customer::TableName(), condition);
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
  return key != CustomerKey::Email || text::EqualFoldASCII(row.Text(1), value);
}

// An account whose address was never confirmed, as a registration leaves
// it; a blocked one is left to whoever blocked it.
constexpr std::string_view kUnconfirmed = "provider = 'local' AND is_active = 1 AND email_verified = 0";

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
  return c;
}

// Every column but id, in the order of kCustomerColumns.
std::vector<Param> customerValues(const Customer& c) {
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
  if (!c.IsActive) c.IsActive = true;
  if (c.Lang.empty()) c.Lang = "en";
}

RefreshToken refreshTokenFrom(const Row& row) {
  return RefreshToken{row.Uint(0), row.Uint(1), row.Text(2), row.TimeAt(3).value_or(db::Time{}), row.TimeAt(4)};
}

Result<db::ExecResult> exec(db::Database* handle, std::string_view sql, const std::vector<Param>& params) {
  auto db = db::Handle(handle);
  if (!db) return errors::Fail(db.error());
  return (*db)->Exec(sql, params);
}

Result<> done(const Result<db::ExecResult>& result) {
  if (!result) return errors::Fail(result.error());
  return {};
}

// Whether the write changed the row: false when its condition no longer held.
Result<bool> won(const Result<db::ExecResult>& result) {
  if (!result) return errors::Fail(result.error());
  return result->affectedRows == 1;
}

// An UPDATE of some columns of one visible customer, with updated_at; the
// condition, when given, must hold in the same statement.
std::string customerUpdate(std::string_view assignments, std::string_view condition) {
  return fmt::format("UPDATE {} SET {}, updated_at = ? WHERE id = ? AND deleted_at IS NULL{}{}", Customer::TableName(),
                     assignments, condition.empty() ? "" : " AND ", condition);
}

// Runs a customerUpdate statement: the values of the assignments, then
// updated_at and the id, then the values of the condition.
Result<db::ExecResult> update(db::Database* db, db::Time now, std::string_view sql, std::vector<Param> values,
                              std::uint64_t id, const std::vector<Param>& conditionValues) {
  values.emplace_back(now);
  values.emplace_back(id);
  values.insert(values.end(), conditionValues.begin(), conditionValues.end());
  return exec(db, sql, values);
}

template <typename Record, typename Make>
Result<Record> first(db::Database* handle, std::string_view sql, const std::vector<Param>& params, Make make) {
  auto db = db::Handle(handle);
  if (!db) return errors::Fail(db.error());
  auto row = (*db)->First(sql, params);
  if (!row) return errors::Fail(row.error());
  return make(*row);
}

// Columns and indexes of korvo_refresh_tokens; the index names are
// idx_<table>_<column>.
constexpr db::Column kRefreshColumns[] = {
    {"customer_id", "BIGINT UNSIGNED NOT NULL"},
    {"token_hash", "VARCHAR(64) NOT NULL"},
    {"expires_at", "DATETIME(3) NOT NULL"},
    {"created_at", "DATETIME(3) NULL DEFAULT NULL"},
};

}  // namespace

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
  static const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  Customer::TableName(), kCustomerColumns.substr(kCustomerColumns.find(',') + 2));
  Customer row = c;
  applyDefaults(row);
  row.CreatedAt = row.UpdatedAt = now_();
  auto result = exec(db_, sql, customerValues(row));
  if (!result) return errors::Fail(result.error());
  row.ID = result->lastInsertId;
  c = std::move(row);
  return {};
}

Result<> AccountsRepo::SaveLastLogin(std::uint64_t id, db::Time at) const {
  static const std::string sql = customerUpdate("last_login_at = ?", "");
  return done(update(db_, now_(), sql, {at}, id, {}));
}

Result<bool> AccountsRepo::ConsumeVerificationToken(std::uint64_t id, std::string_view digest) const {
  static const std::string sql = customerUpdate(
      "is_active = 1, email_verified = 1, email_verification_token = '', email_verification_expires = NULL",
      "email_verification_token = ?");
  return won(update(db_, now_(), sql, {}, id, {std::string(digest)}));
}

Result<bool> AccountsRepo::StoreResetToken(std::uint64_t id, std::string_view digest, db::Time expires,
                                           db::Time issued, std::chrono::nanoseconds spacing) const {
  static const std::string sql = customerUpdate(
      "password_reset_token = ?, password_reset_expires = ?, last_password_reset_request = ?",
      "(last_password_reset_request IS NULL OR last_password_reset_request <= ?)");
  db::Time latest = issued - std::chrono::duration_cast<db::Time::duration>(spacing);
  return won(update(db_, now_(), sql, {std::string(digest), expires, issued}, id, {latest}));
}

Result<bool> AccountsRepo::ConsumeResetToken(std::uint64_t id, std::string_view digest,
                                             std::string_view passwordHash) const {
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
  return won(update(db_, now_(), sql,
                    {std::string(link.email), std::string(link.firstName), std::string(link.lastName),
                     std::string(link.lang), std::string(model::ProviderGoogle), std::string(link.googleID),
                     std::string(link.avatarURL)},
                    id, {!onlyUnconfirmed}));
}

Result<> AccountsRepo::MigrateRefreshTokens() const {
  constexpr db::Index indexes[] = {{"token_hash", true}, {"customer_id"}};
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  return db::MigrateTable(**db, RefreshToken::TableName(), kRefreshColumns, indexes);
}

Result<> AccountsRepo::CreateRefreshToken(RefreshToken& token) const {
  static const std::string sql = fmt::format(
      "INSERT INTO {} (customer_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)", RefreshToken::TableName());
  db::Time created = now_();
  auto result = exec(db_, sql, {token.CustomerID, token.TokenHash, token.ExpiresAt, created});
  if (!result) return errors::Fail(result.error());
  token.ID = result->lastInsertId;
  token.CreatedAt = created;
  return {};
}

Result<RefreshToken> AccountsRepo::FindRefreshToken(std::string_view tokenHash) const {
  static const std::string sql = fmt::format(
      "SELECT id, customer_id, token_hash, expires_at, created_at FROM {} WHERE token_hash = ? ORDER BY id LIMIT 1",
      RefreshToken::TableName());
  return first<RefreshToken>(db_, sql, {std::string(tokenHash)}, refreshTokenFrom);
}

Result<std::uint64_t> AccountsRepo::DeleteRefreshToken(std::uint64_t id) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE id = ?", RefreshToken::TableName());
  auto result = exec(db_, sql, {id});
  if (!result) return errors::Fail(result.error());
  return result->affectedRows;
}

Result<> AccountsRepo::DeleteRefreshTokensByHash(std::string_view tokenHash) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE token_hash = ?", RefreshToken::TableName());
  return done(exec(db_, sql, {std::string(tokenHash)}));
}

Result<> AccountsRepo::DeleteRefreshTokensOf(std::uint64_t customerID) const {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE customer_id = ?", RefreshToken::TableName());
  return done(exec(db_, sql, {customerID}));
}

}  // namespace korvo::accounts
