// The transactional e-mails: address verification, password reset and the
// notice to the administrator about a new user.
//
// Each message is rendered from the templates in templ/, written as a MIME
// message (see mime.hpp) and stored in the outbox (see outbox.hpp) until the
// deadline given, the lifetime of the token it carries; the request that
// causes it never talks to the mail server. A message that cannot be stored
// is logged (without its text); callers decide what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "service/emailService/outbox.hpp"
#include "service/langsService/service.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::emailService {

using errors::Error;
using errors::Result;

// The error of every send while e-mail is switched off.
extern const Error ErrEmailDisabled;

// How long the administrator notice is tried.
inline constexpr auto kNoticeLifetime = std::chrono::hours(24);

// A message composed for the outbox and not yet stored.
struct Letter {
  std::string to;
  std::string message;  // the MIME text
  Time deadline;
};

class EmailService {
 public:
  // Without an outbox, every message of an enabled service fails; langs
  // gives the language of a message's texts.
  EmailService(const config::EmailConfig& cfg, Outbox* outbox, const langsService::LangService& langs)
      : cfg_(cfg), outbox_(outbox), langs_(langs) {}

  // Stores one HTML message, tried until deadline. Errors: ErrEmailDisabled,
  // or "failed to store email: %w" (also logged).
  Result<> SendEmail(std::string_view to, std::string_view subject, std::string_view body, Time deadline) const;

  // The link's token is good until deadline, and so is the message.
  Result<> SendVerificationEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                 std::string_view lang, Time deadline) const;
  // The same message composed only, for a caller that stores it together
  // with what it belongs to (Store within a transaction); the errors of
  // SendEmail but a failure to store.
  Result<Letter> VerificationEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                   std::string_view lang, Time deadline) const;
  // Stores a composed message; within a transaction as part of it, and the
  // caller calls Committed once that has committed. Error: "failed to store
  // email: %w" (also logged).
  Result<> Store(const Letter& letter, db::Database* within = nullptr) const;
  // Announces the mail stored within a transaction just committed.
  void Committed() const;
  Result<> SendPasswordResetEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                  std::string_view lang, Time deadline) const;
  // Success without storing anything when no administrator address is set.
  Result<> SendNewUserAdminNotification(std::string_view userEmail, std::string_view userName,
                                        std::string_view baseURL) const;

  // The id of the language with this code ("" is "en"); 1 when there is none.
  std::uint64_t getLangID(std::string_view isoCode) const;

  // The three bodies, rendered into memory.
  std::string verificationEmailTemplate(std::string_view verificationURL, std::uint64_t langID) const;
  std::string passwordResetEmailTemplate(std::string_view resetURL, std::uint64_t langID) const;
  std::string newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                               std::string_view baseURL) const;

 private:
  using Render = std::string (EmailService::*)(std::string_view, std::uint64_t) const;
  // One HTML message as the outbox stores it.
  Result<Letter> compose(std::string_view to, std::string_view subject, std::string_view body, Time deadline) const;
  // Stores a message composed, or answers why it could not be composed.
  Result<> storeComposed(const Result<Letter>& letter) const;
  // The verification and reset e-mails: a link "baseURL/code/page?token=..."
  // with the code as given ("" is "en"), texts in that code's language.
  Result<Letter> composeLinkEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                  std::string_view lang, Time deadline, std::string_view page,
                                  std::string_view subjectKey, Render render) const;

  const config::EmailConfig& cfg_;
  Outbox* outbox_;
  const langsService::LangService& langs_;
};

// The service of cfg's mail settings, storing into outbox (nullptr: none).
EmailService NewEmailService(const config::EmailConfig& cfg, Outbox* outbox, const langsService::LangService& langs);

}  // namespace korvo::emailService
