// The transactional e-mails: address verification, password reset and the
// notice to the administrator about a new user.
//
// Each message is rendered from the templates in templ/, written as one MIME
// message with five header lines and sent with one synchronous SMTP exchange
// (STARTTLS when offered, PLAIN authentication, a time limit on every step).
// Nothing is queued or retried; callers decide what a failure means. A send
// runs on the blocking-work pool (utils/blocking), so a slow relay never
// stalls other clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::emailService {

using errors::Error;
using errors::Result;

// The error of every send while e-mail is switched off.
extern const Error ErrEmailDisabled;

// The time one SMTP exchange may take, all its steps together.
inline constexpr std::chrono::milliseconds kSendLimit = std::chrono::seconds(30);

class EmailService {
 public:
  explicit EmailService(const config::EmailConfig& cfg, std::chrono::milliseconds sendLimit = kSendLimit)
      : cfg_(cfg), sendLimit_(sendLimit) {}

  // Sends one HTML message. Errors: ErrEmailDisabled, or
  // "failed to send email: %w" around the SMTP exchange's error.
  Result<> SendEmail(std::string_view to, std::string_view subject, std::string_view body) const;

  Result<> SendVerificationEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                 std::string_view lang) const;
  Result<> SendPasswordResetEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                  std::string_view lang) const;
  // Success without sending anything when no administrator address is set.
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
  // The verification and reset e-mails: a link "baseURL/code/page?token=..."
  // with the code as given ("" is "en"), texts in that code's language.
  Result<> sendLinkEmail(std::string_view to, std::string_view token, std::string_view baseURL, std::string_view lang,
                         std::string_view page, std::string_view subjectKey, Render render) const;

  const config::EmailConfig& cfg_;
  std::chrono::milliseconds sendLimit_;
};

// A service bound to the process-wide configuration.
EmailService NewEmailService();

}  // namespace korvo::emailService
