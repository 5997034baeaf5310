#include "service/authService/auth.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "db/mariadb.hpp"
#include "utils/bcrypt/bcrypt.hpp"
#include "utils/random/random.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::authService {
namespace {

using accounts::CustomerKey;
using errors::Fail;
using namespace responseErrors;

constexpr auto kVerificationValidity = std::chrono::hours(24);
constexpr auto kResetValidity = std::chrono::hours(1);
constexpr auto kResetSpacing = std::chrono::hours(1);
constexpr std::string_view kDefaultLang = "en";

Time now() { return std::chrono::system_clock::now(); }

std::string_view orDefaultLang(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

const pcre2_code* passwordRule() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int errorCode = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeFree>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordPattern.data()), kPasswordPattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &errorCode, &offset, nullptr));
  }();
  return code.get();
}

}  // namespace

Error AuthService::lookupError(const Error& err, const Error& notFound) {
  return Is(err, db::ErrRecordNotFound) ? notFound : Error::Wrap("database error: %w", err);
}

Result<> AuthService::validatePassword(std::string_view password) {
  const pcre2_code* rule = passwordRule();
  if (!rule) return Fail(Error("password rule cannot be compiled"));
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(rule, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(rule, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(), 0, 0, match.get(),
                       nullptr);
  if (rc < 0) return Fail(Error("password does not match the rule"));
  return {};
}

Result<std::string> AuthService::generateVerificationToken() { return random::Hex(32); }

Result<SignIn> AuthService::Login(const model::LoginRequest& req) const {
  auto account = repo_.FindCustomer(CustomerKey::Email, req.Email);
  if (!account) return Fail(lookupError(account.error(), ErrInvalidCredentials));
  if (!account->IsActive) return Fail(ErrUserInactive);
  if (!account->EmailVerified) return Fail(ErrEmailNotVerified);
  auto matches = bcrypt::Verify(account->Password, req.Password);
  if (!matches) return Fail(matches.error());
  if (!*matches) return Fail(ErrInvalidCredentials);

  account->LastLoginAt = now();
  (void)repo_.SaveCustomer(*account);
  return signIn(*account);
}

Result<> AuthService::Register(const model::RegisterRequest& req) const {
  if (repo_.FindCustomer(CustomerKey::Email, req.Email)) return Fail(ErrEmailExists);
  if (req.Password != req.ConfirmPassword) return Fail(ErrPasswordsDoNotMatch);
  if (!validatePassword(req.Password)) return Fail(ErrInvalidPassword);
  auto hash = bcrypt::GenerateFromPassword(req.Password, bcrypt::kDefaultCost);
  if (!hash) return Fail(Error::Wrap("failed to hash password: %w", hash.error()));
  auto token = generateVerificationToken();
  if (!token) return Fail(Error::Wrap("failed to generate verification token: %w", token.error()));

  model::Customer account;
  account.Email = req.Email;
  account.Password = *hash;
  account.FirstName = req.FirstName;
  account.LastName = req.LastName;
  account.Role = model::RoleUser;
  account.Provider = model::ProviderLocal;
  account.EmailVerificationToken = hashToken(*token);
  account.EmailVerificationExpires = now() + kVerificationValidity;
  account.Lang = req.Lang;
  if (auto created = repo_.CreateCustomer(account); !created) {
    return Fail(Error::Wrap("failed to create user: %w", created.error()));
  }
  (void)email_.SendVerificationEmail(account.Email, *token, cfg_.App.BaseURL, orDefaultLang(req.Lang));
  return {};
}

Result<SignIn> AuthService::CompleteRegistration(const model::CompleteRegistrationRequest& req) const {
  auto account = repo_.FindCustomer(CustomerKey::EmailVerificationToken, hashToken(req.Token));
  if (!account) return Fail(lookupError(account.error(), ErrInvalidVerificationToken));
  if (account->EmailVerificationExpires && *account->EmailVerificationExpires < now()) {
    return Fail(ErrVerificationTokenExpired);
  }
  account->IsActive = true;
  account->EmailVerified = true;
  account->EmailVerificationToken.clear();
  account->EmailVerificationExpires.reset();
  if (auto saved = repo_.SaveCustomer(*account); !saved) {
    return Fail(Error::Wrap("failed to update user: %w", saved.error()));
  }
  (void)email_.SendNewUserAdminNotification(account->Email, account->FullName(), cfg_.App.BaseURL);
  return signIn(*account);
}

Result<> AuthService::RequestPasswordReset(std::string_view email) const {
  auto account = repo_.FindCustomer(CustomerKey::Email, email);
  if (!account) {
    if (Is(account.error(), db::ErrRecordNotFound)) return {};
    return Fail(Error::Wrap("database error: %w", account.error()));
  }
  if (!account->IsActive || !account->EmailVerified || account->Provider != model::ProviderLocal) return {};
  if (account->LastPasswordResetRequest && now() - *account->LastPasswordResetRequest < kResetSpacing) return {};

  auto token = generateVerificationToken();
  if (!token) return Fail(Error::Wrap("failed to generate reset token: %w", token.error()));
  Time issued = now();
  account->PasswordResetToken = hashToken(*token);
  account->PasswordResetExpires = issued + kResetValidity;
  account->LastPasswordResetRequest = issued;
  if (auto saved = repo_.SaveCustomer(*account); !saved) {
    return Fail(Error::Wrap("failed to save reset token: %w", saved.error()));
  }
  (void)email_.SendPasswordResetEmail(account->Email, *token, cfg_.App.BaseURL, orDefaultLang(account->Lang));
  return {};
}

Result<> AuthService::ResetPassword(std::string_view token, std::string_view password) const {
  auto account = repo_.FindCustomer(CustomerKey::PasswordResetToken, hashToken(token));
  if (!account) return Fail(lookupError(account.error(), ErrInvalidResetToken));
  if (!account->PasswordResetExpires || *account->PasswordResetExpires < now()) return Fail(ErrResetTokenExpired);
  if (!validatePassword(password)) return Fail(ErrInvalidPassword);
  auto hash = bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost);
  if (!hash) return Fail(Error::Wrap("failed to hash password: %w", hash.error()));

  account->Password = *hash;
  account->PasswordResetToken.clear();
  account->PasswordResetExpires.reset();
  if (auto saved = repo_.SaveCustomer(*account); !saved) {
    return Fail(Error::Wrap("failed to update password: %w", saved.error()));
  }
  RevokeAllRefreshTokens(account->ID);
  return {};
}

AuthService NewAuthService() {
  AuthService service(config::Cfg(), emailService::NewEmailService());
  if (db::DB()) (void)accounts::AccountsRepo{}.MigrateRefreshTokens();
  return service;
}

}  // namespace korvo::authService
