#include "service/authService/auth.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "db/mariadb.hpp"
#include "utils/bcrypt/bcrypt.hpp"
#include "utils/mailbox/mailbox.hpp"
#include "utils/random/random.hpp"
#include "utils/responseErrors/response_errors.hpp"
#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

using accounts::CustomerKey;
using errors::Fail;
using namespace responseErrors;

constexpr auto kVerificationValidity = std::chrono::hours(24);
constexpr auto kResetValidity = std::chrono::hours(1);
constexpr auto kResetSpacing = std::chrono::hours(1);
constexpr std::string_view kDefaultLang = "en";

// A bcrypt hash of the cost new hashes get, which no account holds: a login
// with nothing to check its password against (an unknown address, an account
// without a password) is checked against it, so that it takes as long as one
// for an existing account and the answer time tells nothing.
constexpr std::string_view kUnknownAccountHash = "$2a$10$Rr18dpwc6L3mJd94xwaIXOSdfbt7yALOlyljHAMMZ8Wxlj8moGd/W";
static_assert(bcrypt::kDefaultCost == 10, "kUnknownAccountHash must have the cost of new hashes");
// Checked in place of a password that bcrypt cannot take (over 72 bytes, or
// with a NUL): its cost does not depend on the password.
constexpr std::string_view kStandIn = "stand-in";

std::string_view orDefaultLang(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

// A registration that a new one of its address may replace: never confirmed
// and not blocked.
bool unconfirmed(const model::Customer& account) {
  return account.Provider == model::ProviderLocal && account.IsActive && !account.EmailVerified;
}

// Whether the account's verification mail went out less than spacing
// before now (its token lives kVerificationValidity from then).
bool sentWithin(const model::Customer& account, Time now, std::chrono::seconds spacing) {
  return account.EmailVerificationExpires && *account.EmailVerificationExpires > now + kVerificationValidity - spacing;
}

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

const pcre2_code* passwordRule() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int errorCode = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordPattern.data()),
                                                               kPasswordPattern.size(), PCRE2_UTF | PCRE2_UCP,
                                                               &errorCode, &offset, nullptr));
  }();
  return code.get();
}

}  // namespace

Error AuthService::lookupError(const Error& err, const Error& notFound) {
  return Is(err, db::ErrRecordNotFound) ? notFound : Error::Wrap("database error: %w", err);
}

Result<> AuthService::validateEmail(std::string_view email) {
  if (!mailbox::IsMailbox(email)) return Fail(ErrInvalidEmail);
  return {};
}

Result<model::Customer> AuthService::findByEmail(std::string_view email) const {
  if (!validateEmail(email)) return Fail(db::ErrRecordNotFound);
  return repo_.FindCustomer(CustomerKey::Email, email);
}

Result<> AuthService::ValidatePassword(std::string_view password) {
  // bcrypt would end the password at a NUL byte.
  if (password.find('\0') != std::string_view::npos) return Fail(Error("password holds a NUL byte"));
  const pcre2_code* rule = passwordRule();
  if (!rule) return Fail(Error("password rule cannot be compiled"));
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(rule, nullptr), pcre2_match_data_free);
  int rc =
      pcre2_match(rule, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(), 0, 0, match.get(), nullptr);
  if (rc < 0) return Fail(Error("password does not match the rule"));
  return {};
}

Result<std::string> AuthService::generateVerificationToken() { return random::Hex(32); }

Result<bool> AuthService::checkPassword(std::string_view hash, std::string_view password) const {
  bool takes = bcrypt::Accepts(password);
  bool checkable = takes && bcrypt::IsHash(hash);
  auto matches =
      bcrypt::Verify(checkable ? hash : kUnknownAccountHash, takes ? password : kStandIn, &metrics_.bcryptDuration);
  if (!matches) return matches;
  return checkable && *matches;
}

Result<SignIn> AuthService::Login(const model::LoginRequest& req) const {
  auto account = findByEmail(req.Email);
  if (!account && !Is(account.error(), db::ErrRecordNotFound)) {
    return Fail(Error::Wrap("database error: %w", account.error()));
  }
  // Every answer on the credentials follows one password check, so its
  // time tells nothing; a full work queue answers alike for all of them.
  auto matches = checkPassword(account ? account->Password : "", req.Password);
  if (!matches) return Fail(matches.error());
  if (!account) return Fail(ErrInvalidCredentials);
  if (!account->IsActive) return Fail(ErrUserInactive);
  if (!account->EmailVerified) return Fail(ErrEmailNotVerified);
  if (!*matches) return Fail(ErrInvalidCredentials);

  account->LastLoginAt = now_();
  (void)repo_.SaveLastLogin(account->ID, *account->LastLoginAt);
  return signIn(*account);
}

Result<std::string> AuthService::knownLanguage(std::string_view code) const {
  if (text::EqualFoldASCII(code, kDefaultLang)) return std::string(kDefaultLang);
  auto active = langs_.ActiveLanguages();
  if (!active) return Fail(Error::Wrap("database error: %w", active.error()));
  for (const auto& lang : *active) {
    if (text::EqualFoldASCII(lang.ISOCode, code)) return lang.ISOCode;
  }
  return Fail(ErrInvalidLanguage);
}

Result<> AuthService::Register(const model::RegisterRequest& req) const {
  if (auto valid = validateEmail(req.Email); !valid) return Fail(valid.error());
  auto lang = knownLanguage(orDefaultLang(req.Lang));
  if (!lang) return Fail(lang.error());
  // The address as the unique index sees it: an account the collation takes
  // for it is refused, unless its registration was never confirmed.
  std::optional<model::Customer> previous;
  if (auto holder = repo_.FindCustomer(CustomerKey::CollatedEmail, req.Email)) {
    if (!unconfirmed(*holder)) return Fail(ErrEmailExists);
    previous = std::move(*holder);
  }
  if (req.Password != req.ConfirmPassword) return Fail(ErrPasswordsDoNotMatch);
  if (!ValidatePassword(req.Password)) return Fail(ErrInvalidPassword);
  Time now = now_();
  if (previous && sentWithin(*previous, now, kRegistrationSpacing)) return Fail(ErrRegistrationTooSoon);
  auto hash = bcrypt::GenerateFromPassword(req.Password, bcrypt::kDefaultCost, &metrics_.bcryptDuration);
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
  account.EmailVerificationExpires = now + kVerificationValidity;
  account.Lang = *lang;
  // The mail is composed first and stored with the account in one
  // transaction: an account whose verification mail could not be stored
  // could never be confirmed, and would hold its address. Switched off,
  // e-mail stores nothing and the account stands alone.
  auto letter = email_.VerificationEmail(account.Email, *token, cfg_.App.BaseURL, account.Lang,
                                         *account.EmailVerificationExpires);
  if (!letter && !Is(letter.error(), emailService::ErrEmailDisabled)) return Fail(letter.error());
  auto stored = repo_.InTransaction([&](const accounts::AccountsRepo& repo, db::Database& tx) -> Result<> {
    if (auto done = storeRegistration(repo, account, previous); !done) return done;
    return letter ? email_.Store(*letter, &tx) : Result<>{};
  });
  if (!stored) return Fail(stored.error());
  if (letter) email_.Committed();
  return {};
}

Result<> AuthService::storeRegistration(const accounts::AccountsRepo& repo, model::Customer& account,
                                        const std::optional<model::Customer>& previous) const {
  if (!previous) return createRegistration(repo, account);
  // The statement holds the account's state and the spacing, so of
  // overlapping registrations one replaces it; the others learn why not.
  auto replaced = repo.ReplaceRegistration(previous->ID, account, kRegistrationSpacing);
  if (!replaced) return Fail(Error::Wrap("failed to create user: %w", replaced.error()));
  if (*replaced) return {};
  auto now = repo.FindCustomerByID(previous->ID);
  if (!now && Is(now.error(), db::ErrRecordNotFound)) return createRegistration(repo, account);  // swept meanwhile
  if (now && unconfirmed(*now)) return Fail(ErrRegistrationTooSoon);
  return Fail(ErrEmailExists);
}

Result<> AuthService::createRegistration(const accounts::AccountsRepo& repo, model::Customer& account) const {
  auto created = repo.CreateCustomer(account);
  if (created) return {};
  // A parallel registration or Google sign-in, or a deleted account, holds the address.
  if (Is(created.error(), db::ErrDuplicateKey)) return Fail(ErrEmailExists);
  return Fail(Error::Wrap("failed to create user: %w", created.error()));
}

Result<std::uint64_t> AuthService::SweepExpiredRegistrations(std::uint64_t limit) const {
  auto deleted = repo_.DeleteExpiredRegistrations(now_(), kVerificationValidity, limit);
  if (!deleted) return Fail(Error::Wrap("database error: %w", deleted.error()));
  return *deleted;
}

Result<SignIn> AuthService::CompleteRegistration(const model::CompleteRegistrationRequest& req) const {
  auto account = repo_.FindCustomer(CustomerKey::EmailVerificationToken, hashToken(req.Token));
  if (!account) return Fail(lookupError(account.error(), ErrInvalidVerificationToken));
  if (account->EmailVerificationExpires && *account->EmailVerificationExpires < now_()) {
    return Fail(ErrVerificationTokenExpired);
  }
  // Of overlapping completions with one token only the one that cleared it goes on.
  auto consumed = repo_.ConsumeVerificationToken(account->ID, account->EmailVerificationToken);
  if (!consumed) return Fail(Error::Wrap("failed to update user: %w", consumed.error()));
  if (!*consumed) return Fail(ErrInvalidVerificationToken);
  account->IsActive = true;
  account->EmailVerified = true;
  account->EmailVerificationToken.clear();
  account->EmailVerificationExpires.reset();
  (void)email_.SendNewUserAdminNotification(account->Email, account->FullName(), cfg_.App.BaseURL);
  return signIn(*account);
}

Result<> AuthService::RequestPasswordReset(std::string_view email) const {
  auto account = findByEmail(email);
  if (!account) {
    if (Is(account.error(), db::ErrRecordNotFound)) return {};
    return Fail(Error::Wrap("database error: %w", account.error()));
  }
  // A Google account may reset too: the mailbox proves the owner, and an
  // account linked before its address was confirmed has no password else.
  if (!account->IsActive || !account->EmailVerified) return {};
  if (account->LastPasswordResetRequest && now_() - *account->LastPasswordResetRequest < kResetSpacing) return {};

  auto token = generateVerificationToken();
  if (!token) return Fail(Error::Wrap("failed to generate reset token: %w", token.error()));
  // The spacing is checked again in the write, so that of overlapping
  // requests only one stores a token and sends a mail.
  Time issued = now_();
  auto stored = repo_.StoreResetToken(account->ID, hashToken(*token), issued + kResetValidity, issued, kResetSpacing);
  if (!stored) return Fail(Error::Wrap("failed to save reset token: %w", stored.error()));
  if (!*stored) return {};
  (void)email_.SendPasswordResetEmail(account->Email, *token, cfg_.App.BaseURL, orDefaultLang(account->Lang),
                                      issued + kResetValidity);
  return {};
}

Result<> AuthService::ResetPassword(std::string_view token, std::string_view password) const {
  auto account = repo_.FindCustomer(CustomerKey::PasswordResetToken, hashToken(token));
  if (!account) return Fail(lookupError(account.error(), ErrInvalidResetToken));
  if (!account->PasswordResetExpires || *account->PasswordResetExpires < now_()) return Fail(ErrResetTokenExpired);
  if (!ValidatePassword(password)) return Fail(ErrInvalidPassword);
  auto hash = bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost, &metrics_.bcryptDuration);
  if (!hash) return Fail(Error::Wrap("failed to hash password: %w", hash.error()));

  // Of overlapping resets with one token only the one that cleared it counts.
  auto consumed = repo_.ConsumeResetToken(account->ID, account->PasswordResetToken, *hash);
  if (!consumed) return Fail(Error::Wrap("failed to update password: %w", consumed.error()));
  if (!*consumed) return Fail(ErrInvalidResetToken);
  // After the new password is stored, so that a login that saw the old one
  // started its session under the epoch this ends. A reset whose sessions
  // could not be ended is no success.
  if (auto ended = RevokeAllRefreshTokens(account->ID); !ended) {
    return Fail(Error::Wrap("failed to revoke refresh tokens: %w", ended.error()));
  }
  return {};
}

AuthService NewAuthService(const config::Config& cfg, emailService::EmailService email, accounts::AccountsRepo repo,
                           const langsService::LangService& langs, clock::Clock now, const Metrics& families) {
  return AuthService(cfg, email, std::move(repo), langs, std::move(now), families);
}

}  // namespace korvo::authService
