// The account repository: every query on korvo_customers and
// korvo_refresh_tokens, with the storage rules in one place:
//   - a customer row whose deleted_at is set is invisible to every read;
//   - a lookup returns the matching row with the lowest id, or
//     db::ErrRecordNotFound;
//   - an insert sets created_at and updated_at to now and writes an empty
//     value of a column with a default (role, provider, is_active, lang) as
//     that default, which the record in memory takes too;
//   - a save writes every column by id and sets updated_at to now.
// Refresh-token rows are deleted physically. Database errors come back
// unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/customer.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::accounts {

using errors::Result;

// What one customer is looked up by; GoogleID is the provider id of an
// account whose provider is "google".
enum class CustomerKey { Email, EmailVerificationToken, PasswordResetToken, GoogleID };

class AccountsRepo {
 public:
  Result<model::Customer> FindCustomer(CustomerKey key, std::string_view value) const;
  Result<model::Customer> FindCustomerByID(std::uint64_t id) const;
  // Fills ID, the times and the defaults of the record.
  Result<> CreateCustomer(model::Customer& customer) const;
  // Sets UpdatedAt of the record.
  Result<> SaveCustomer(model::Customer& customer) const;

  // Creates korvo_refresh_tokens, or brings an older one up to date: its
  // columns, both indexes, millisecond date-times.
  Result<> MigrateRefreshTokens() const;
  // Fills ID and CreatedAt of the record.
  Result<> CreateRefreshToken(model::RefreshToken& token) const;
  Result<model::RefreshToken> FindRefreshToken(std::string_view tokenHash) const;
  // The number of rows deleted (0 or 1).
  Result<std::uint64_t> DeleteRefreshToken(std::uint64_t id) const;
  Result<> DeleteRefreshTokensByHash(std::string_view tokenHash) const;
  Result<> DeleteRefreshTokensOf(std::uint64_t customerID) const;
};

}  // namespace korvo::accounts
