// The account repository: every query on korvo_customers and
// korvo_refresh_tokens, with the storage rules in one place:
//   - a customer row whose deleted_at is set is invisible to every read;
//   - a lookup returns the matching row with the lowest id, or
//     db::ErrRecordNotFound;
//   - an insert sets created_at and updated_at to now and writes an empty
//     value of a column with a default (role, provider, is_active, lang) as
//     that default, which the record in memory takes too;
//   - an e-mail lookup goes through the column's collation, which also folds
//     accents, full-width letters and zero-width characters and ignores
//     trailing spaces, and keeps only the rows whose address equals the one
//     asked for, ignoring ASCII letter case; a lookup by CollatedEmail keeps
//     every row the collation takes for the address, which is what the
//     unique index on email refuses a second of;
//   - a write changes only the columns of its step and sets updated_at to
//     now, so writes of overlapping requests never undo each other; a write
//     that consumes something (a token, the spacing of reset mails) holds
//     its condition in the same statement and reports whether it won.
// Refresh-token rows are kept until they are swept (see Sessions below).
// Database errors come back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "db/mariadb.hpp"
#include "model/customer.hpp"
#include "utils/clock/clock.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::accounts {

using errors::Result;

// What one customer is looked up by; GoogleID is the provider id of an
// account whose provider is "google".
enum class CustomerKey { Email, CollatedEmail, EmailVerificationToken, PasswordResetToken, GoogleID };

// What a Google sign-in writes into the account it links: the Google id and
// avatar, and the profile's address spelling, names and language, which
// only an account whose address was never confirmed takes.
struct GoogleLink {
  std::string_view googleID;
  std::string_view avatarURL;
  std::string_view email;
  std::string_view firstName;
  std::string_view lastName;
  std::string_view lang;
};

class AccountsRepo {
 public:
  // db may be absent: every operation then fails with db::ErrNoDatabase.
  // now stamps created_at and updated_at.
  AccountsRepo(db::Database* db, clock::Clock now) : db_(db), now_(std::move(now)) {}

  // Runs body with this repository over one transaction's handle, which
  // body may also give other repositories: what they all write is stored
  // as one, or not at all (see db::Database::InTransaction).
  Result<> InTransaction(const std::function<Result<>(const AccountsRepo&, db::Database&)>& body) const;

  Result<model::Customer> FindCustomer(CustomerKey key, std::string_view value) const;
  Result<model::Customer> FindCustomerByID(std::uint64_t id) const;
  // Fills ID, the times and the defaults of the record.
  Result<> CreateCustomer(model::Customer& customer) const;

  // last_login_at.
  Result<> SaveLastLogin(std::uint64_t id, db::Time at) const;
  // Confirms the account: active, verified, the verification digest and its
  // expiry cleared; false when the digest is no longer the account's.
  Result<bool> ConsumeVerificationToken(std::uint64_t id, std::string_view digest) const;
  // Stores a reset digest, its expiry and the request time, unless the
  // previous request was less than spacing before issued (false then).
  Result<bool> StoreResetToken(std::uint64_t id, std::string_view digest, db::Time expires, db::Time issued,
                               std::chrono::nanoseconds spacing) const;
  // Sets the password hash and clears the reset digest and its expiry; false
  // when the digest is no longer the account's.
  Result<bool> ConsumeResetToken(std::uint64_t id, std::string_view digest, std::string_view passwordHash) const;
  // Replaces the registration of an account still unconfirmed (local,
  // active, its address never verified) with the address spelling, password
  // hash, names, language and verification digest and expiry of c, unless
  // the one it replaces expires later than spacing before c's (false then,
  // as when the account is no longer unconfirmed).
  Result<bool> ReplaceRegistration(std::uint64_t id, const model::Customer& c, std::chrono::nanoseconds spacing) const;
  // Deletes at most limit unconfirmed accounts whose verification expired
  // before cutoff (or that have no expiry and were made lifetime before
  // it), lowest id first; the number deleted.
  Result<std::uint64_t> DeleteExpiredRegistrations(db::Time cutoff, std::chrono::nanoseconds lifetime,
                                                   std::uint64_t limit) const;
  // avatar_url of a Google sign-in.
  Result<> SaveAvatar(std::uint64_t id, std::string_view avatarURL) const;
  // Links the account to a Google id: provider, provider id, avatar and a
  // verified address. An account whose address was not confirmed loses its
  // password hash and pending verification token, which whoever registered
  // it chose without proving the mailbox, and takes the address spelling,
  // names and language of the link instead of the registrant's. With
  // onlyUnconfirmed a confirmed account is left as it is. False when no
  // account was linked.
  Result<bool> LinkGoogle(std::uint64_t id, const GoogleLink& link, bool onlyUnconfirmed) const;

  // Creates korvo_refresh_tokens, korvo_refresh_families and
  // korvo_session_epochs, or brings older ones up to date: columns,
  // indexes, millisecond date-times.
  Result<> MigrateRefreshTokens() const;

  // Sessions. Every refresh token belongs to a family: the sign-in it was
  // issued at, with every token rotated from it. A family is live while it
  // is not revoked and the epoch it was started under is still its
  // account's; a password reset moves the epoch on and so ends every
  // family at once, those that logins still under way start afterwards
  // included. Whether a token signs in is decided only from these rows, as
  // they are when it is presented (see accounts.cpp). Times of rotation and
  // revocation come from the database's clock in UTC, and a token's expiry
  // and creation are stored in UTC, so instances in other time zones agree
  // on them.

  // A new family under the account's epoch as read with the account; its id.
  Result<std::uint64_t> CreateRefreshFamily(std::uint64_t customerID, std::uint64_t epoch) const;
  // Stores a token of token.CustomerID in token.FamilyID and fills ID and
  // CreatedAt; false, storing nothing, when that family is no longer live.
  Result<bool> CreateRefreshToken(model::RefreshToken& token) const;
  // A token as a refresh or a logout finds it.
  struct FoundRefreshToken {
    model::RefreshToken token;
    bool sessionLive = false;
    // How long ago it was rotated, by the database's clock; nothing while
    // it is its family's newest token.
    std::optional<std::chrono::microseconds> rotatedAgo;
  };
  Result<FoundRefreshToken> FindRefreshToken(std::string_view tokenHash) const;
  // Marks the token rotated; false when it already was.
  Result<bool> MarkRefreshTokenRotated(std::uint64_t id) const;
  Result<> DeleteRefreshToken(std::uint64_t id) const;
  Result<> RevokeRefreshFamily(std::uint64_t familyID) const;
  // Every family of the account but `except` (0: none).
  Result<> RevokeRefreshFamiliesOf(std::uint64_t customerID, std::uint64_t except) const;
  // Moves the account's session epoch on, ending every family started
  // under an earlier one.
  Result<> AdvanceSessionEpoch(std::uint64_t customerID) const;

  // Sweeping, each at most `limit` rows; the number deleted. Tokens expired
  // before now; tokens of families that are no longer live; families
  // without tokens that were revoked or started more than olderThan ago.
  Result<std::uint64_t> DeleteExpiredRefreshTokens(db::Time now, std::uint64_t limit) const;
  Result<std::uint64_t> DeleteEndedRefreshTokens(std::uint64_t limit) const;
  Result<std::uint64_t> DeleteEmptyRefreshFamilies(std::chrono::seconds olderThan, std::uint64_t limit) const;

 private:
  db::Database* db_;
  clock::Clock now_;
};

}  // namespace korvo::accounts
