/*
 * Turns account events into HTML messages and puts them into an outbox; nothing here sends to a
 * mail server. A link e-mail goes through composeLinkEmail, which builds the link and picks the
 * language, then through compose, which makes the MIME text, and then through storeComposed and
 * Store into the outbox. VerificationEmail stops before storing, so its caller can pass the Letter
 * to Store within its own transaction, commit, and then call Committed. Failures to compose or
 * store are logged once, where they occur, and returned as errors.
 */
#include "service/emailService/email.hpp"

#include <fmt/format.h>

#include "service/emailService/mime.hpp"
#include "templ/emails/emailAdminNotification.hpp"
#include "templ/emails/emailPasswordReset.hpp"
#include "templ/emails/emailVerification.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/log/log.hpp"

namespace korvo::emailService {

const Error ErrEmailDisabled{"email service is disabled"};

namespace {

using errors::Fail;

// E-mail is enabled, but start-up could not open the outbox (logged then).
const Error ErrNoOutbox{"there is no mail outbox"};

constexpr std::string_view kDefaultCode = "en";
// The language of e-mails whose code has none.
constexpr std::uint64_t kFallbackLangID = 1;
// The language of the administrator notice's title.
constexpr std::uint64_t kAdminLangID = 2;
// Used as it stands, unlike the subjects of the link e-mails, which are looked up by language.
constexpr std::string_view kAdminSubject = "New User Registration - Repository Assignment Required";

// A message that cannot be stored is logged, without its text.
std::unexpected<Error> notStored(const Error& err) {
  log::Error("e-mail not stored", {{"error", err.Message()}});
  return Fail(Error::Wrap("failed to store email: %w", err));
}

}  // namespace

Result<Letter> EmailService::compose(std::string_view to, std::string_view subject, std::string_view body,
                                     Time deadline) const {
  // Returned without a log entry, since being switched off is a setting and not a failed message.
  if (!cfg_.Enabled) return Fail(ErrEmailDisabled);
  auto message = mime::Compose(
      {.fromName = cfg_.FromName, .fromEmail = cfg_.FromEmail, .to = to, .subject = subject, .html = body},
      std::chrono::system_clock::now());
  if (!message) return notStored(message.error());
  // The letter owns its texts, so it may outlive the views passed in.
  return Letter{std::string(to), std::move(*message), deadline};
}

Result<> EmailService::Store(const Letter& letter, db::Database* within) const {
  // A missing outbox shows up only here, as an error for each message, so the service can still be
  // built and can compose without one.
  Result<> stored = !outbox_ ? Fail(ErrNoOutbox) : outbox_->Put(letter.to, letter.message, letter.deadline, within);
  if (!stored) return notStored(stored.error());
  return {};
}

Result<> EmailService::storeComposed(const Result<Letter>& letter) const {
  // compose has already logged what needs logging, so the error is passed on as it is.
  if (!letter) return Fail(letter.error());
  return Store(*letter);
}

void EmailService::Committed() const {
  if (outbox_) outbox_->Committed();
}

Result<> EmailService::SendEmail(std::string_view to, std::string_view subject, std::string_view body,
                                 Time deadline) const {
  return storeComposed(compose(to, subject, body, deadline));
}

Result<Letter> EmailService::composeLinkEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                              std::string_view lang, Time deadline, std::string_view page,
                                              std::string_view subjectKey, Render render) const {
  // Switched off, nothing is rendered or looked up for a message that never leaves.
  if (!cfg_.Enabled) return Fail(ErrEmailDisabled);
  // Settled once, so that the link and the language lookup use the same code.
  std::string_view code = lang.empty() ? kDefaultCode : lang;
  // For a base B, no language, page "verify-email" and token T this gives
  // "B/en/verify-email?token=T". The parts go in unescaped, so the token must be fit for a query
  // and baseURL should not end in a slash.
  std::string link = fmt::format("{}/{}/{}?token={}", baseURL, code, page, token);
  // An unknown code stays in the link as given, while the texts fall back to language 1.
  std::uint64_t langID = getLangID(code);
  // render points to the member function that makes this kind of body; it gets the same language
  // as the subject.
  return compose(to, i18n::T___(langID, subjectKey), (this->*render)(link, langID), deadline);
}

Result<Letter> EmailService::VerificationEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                               std::string_view lang, Time deadline) const {
  return composeLinkEmail(to, token, baseURL, lang, deadline, "verify-email", "email.email_verification_subject",
                          &EmailService::verificationEmailTemplate);
}

Result<> EmailService::SendVerificationEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                             std::string_view lang, Time deadline) const {
  return storeComposed(VerificationEmail(to, token, baseURL, lang, deadline));
}

Result<> EmailService::SendPasswordResetEmail(std::string_view to, std::string_view token, std::string_view baseURL,
                                              std::string_view lang, Time deadline) const {
  return storeComposed(composeLinkEmail(to, token, baseURL, lang, deadline, "reset-password",
                                        "email.email_password_reset_subject",
                                        &EmailService::passwordResetEmailTemplate));
}

Result<> EmailService::SendNewUserAdminNotification(std::string_view userEmail, std::string_view userName,
                                                    std::string_view baseURL) const {
  // Tested before the Enabled setting, so without an address the result is success even when
  // e-mail is switched off.
  if (cfg_.AdminEmail.empty()) return {};
  // The notice carries no token whose lifetime could set the deadline, so it gets a fixed 24 hours
  // from now.
  return SendEmail(cfg_.AdminEmail, kAdminSubject, newUserAdminNotificationTemplate(userEmail, userName, baseURL),
                   std::chrono::system_clock::now() + kNoticeLifetime);
}

std::uint64_t EmailService::getLangID(std::string_view isoCode) const {
  // composeLinkEmail has already replaced an empty code; the test here serves callers that use
  // this public method directly.
  auto lang = langs_.GetLanguageByISOCode(isoCode.empty() ? kDefaultCode : isoCode);
  return lang ? lang->ID : kFallbackLangID;
}

std::string EmailService::verificationEmailTemplate(std::string_view verificationURL, std::uint64_t langID) const {
  return emails::EmailVerificationWrapper(
      {.LangID = langID, .Data = {.VerificationURL = std::string(verificationURL)}});
}

std::string EmailService::passwordResetEmailTemplate(std::string_view resetURL, std::uint64_t langID) const {
  return emails::EmailPasswordResetWrapper({.LangID = langID, .Data = {.ResetURL = std::string(resetURL)}});
}

// Takes no language, unlike the other two bodies: the notice is in the administrator's language,
// whatever the new user's is.
std::string EmailService::newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                                           std::string_view baseURL) const {
  return emails::EmailAdminNotificationWrapper(
      {.LangID = kAdminLangID,
       .Data = {
           .UserName = std::string(userName), .UserEmail = std::string(userEmail), .BaseURL = std::string(baseURL)}});
}

// The service keeps references to cfg and langs and the bare outbox pointer, so all three must
// outlive it and its copies. Settings are read from cfg at each call, not copied here.
EmailService NewEmailService(const config::EmailConfig& cfg, Outbox* outbox, const langsService::LangService& langs) {
  return EmailService(cfg, outbox, langs);
}

}  // namespace korvo::emailService
