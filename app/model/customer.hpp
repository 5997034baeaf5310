// Records of the accounts subsystem: the stored account (korvo_customers),
// the stored refresh token (korvo_refresh_tokens), the session view of an
// account, and the bodies of the authentication endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::model {

using Time = std::chrono::system_clock::time_point;

// Stored and sent as plain text.
using CustomerRole = std::string;
using AuthProvider = std::string;
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view ProviderLocal = "local";
inline constexpr std::string_view ProviderGoogle = "google";

struct UserSession {
  std::uint64_t UserID = 0;
  std::string Email;
  std::string Username;  // always empty
  CustomerRole Role;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct Customer {
  std::uint64_t ID = 0;
  std::string Email;
  std::string Password;  // bcrypt hash; empty for accounts made through Google
  std::string FirstName;
  std::string LastName;
  CustomerRole Role;
  AuthProvider Provider;
  std::string ProviderID;
  std::string AvatarURL;
  bool IsActive = false;
  bool EmailVerified = false;
  std::string EmailVerificationToken;  // digest of the e-mailed token
  std::optional<Time> EmailVerificationExpires;
  std::string PasswordResetToken;  // digest of the e-mailed token
  std::optional<Time> PasswordResetExpires;
  std::optional<Time> LastPasswordResetRequest;
  std::optional<Time> LastLoginAt;
  std::string Lang;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  // Not a column of korvo_customers: the account's session epoch, read in
  // the same statement as the rest (0 until its password is first reset).
  // A sign-in's session is bound to the epoch its account was read with.
  std::uint64_t SessionEpoch = 0;

  static constexpr std::string_view TableName() { return "korvo_customers"; }
  bool IsAdmin() const { return Role == RoleAdmin; }
  bool CanManageUsers() const { return Role == RoleAdmin; }
  // "First Last" when either is set, else the e-mail address.
  std::string FullName() const;
  UserSession ToSession() const;
};

// One refresh token. FamilyID names its session: the sign-in it was issued
// at, or rotated from (korvo_refresh_families).
struct RefreshToken {
  std::uint64_t ID = 0;
  std::uint64_t CustomerID = 0;
  std::string TokenHash;
  Time ExpiresAt{};
  std::optional<Time> CreatedAt;
  std::uint64_t FamilyID = 0;

  static constexpr std::string_view TableName() { return "korvo_refresh_tokens"; }
};

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string ErrorMsg;  // accepted and never used
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct CompleteRegistrationRequest {
  std::string Token;
};

struct ResetPasswordRequest {
  std::string Token;
  std::string Password;
};

struct AuthResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  UserSession User;
};

void to_json(nlohmann::ordered_json& j, const UserSession& session);
void to_json(nlohmann::ordered_json& j, const Customer& customer);
void to_json(nlohmann::ordered_json& j, const AuthResponse& response);

}  // namespace korvo::model
