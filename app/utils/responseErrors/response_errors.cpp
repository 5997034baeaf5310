/*
 * Turns an error into an HTTP reply with a translated text under "error". The text and the status
 * come from two separate searches of one catalogue: the text from the first matching entry, the
 * status from the first value in kStatusOrder that a matching entry has. An error that matches
 * several entries can therefore take them from different ones. An error outside the catalogue gets
 * a generic text, with 503 if it means overloaded or unavailable and 500 otherwise.
 */
#include "utils/responseErrors/response_errors.hpp"

#include <string_view>

#include "utils/i18n/i18n.hpp"

namespace korvo::responseErrors {
namespace {

// A status used in an entry must also stand in kStatusOrder, or GetErrorStatus passes over the
// entry and ends in its 500 or 503 fallback.
struct Entry {
  const Error* error;
  std::string_view key;
  int status;
};

// The catalogue, in its order: GetErrorCode takes the first match.
constexpr Entry kCatalogue[] = {
    {&ErrInvalidBody, "error.err_invalid_body", 400},
    {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
    {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
    {&ErrUserNotFound, "error.err_user_not_found", 400},
    {&ErrUserInactive, "error.err_user_inactive", 400},
    {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
    {&ErrEmailExists, "error.err_email_exists", 409},
    {&ErrInvalidToken, "error.err_invalid_token", 401},
    {&ErrTokenExpired, "error.err_token_expired", 401},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
    {&ErrEmailRequired, "error.err_email_required", 400},
    {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
    {&ErrTokenRequired, "error.err_token_required", 400},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
    {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
    {&ErrInvalidPassword, "error.err_invalid_password", 400},
    {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
    {&ErrInvalidEmail, "error.err_invalid_email", 400},
    {&ErrBadAttribute, "error.err_bad_attribute", 400},
    {&ErrBadField, "error.err_bad_field", 400},
    {&ErrInvalidXHTML, "error.err_invalid_html", 400},
    {&ErrOpenAIResponseFail, "error.err_openai_response_fail", 503},
    {&ErrOpenAIBadOutput, "error.err_openai_bad_output", 503},
    {&ErrValueDoesNotFit, "error.err_value_does_not_fit", 400},
    {&ErrInvalidLanguage, "error.err_invalid_language", 400},
    {&ErrRegistrationTooSoon, "error.err_registration_too_soon", 429},
    {&ErrTextChanged, "error.err_text_changed", 412},
    {&ErrRevisionNotFound, "error.err_revision_not_found", 404},
};

// The order in which statuses are tried when an error matches several entries.
constexpr int kStatusOrder[] = {401, 400, 404, 409, 412, 429, 503};

constexpr std::string_view kInternalKey = "error.err_internal_server_error";
constexpr int kInternalStatus = 500;
constexpr int kUnavailableStatus = 503;

// Asks the client to retry after a second.
void retryAfter(exchange::Exchange& c) { c.SetHeader(exchange::http::field::retry_after, "1"); }

// A refusal of a full bound, or a part that cannot be reached now: a retry
// may well succeed.
bool unavailable(const Error& err) { return Is(err, errors::ErrOverloaded) || Is(err, errors::ErrUnavailable); }

}  // namespace

Error FieldDoesNotFit(std::string field) { return Error::About(std::move(field), ErrValueDoesNotFit); }

std::string GetErrorCode(const exchange::Exchange& c, const Error& err) {
  for (const auto& entry : kCatalogue) {
    if (!Is(err, *entry.error)) continue;
    std::string message = i18n::T_(c, entry.key);
    if (const std::string* subject = err.Subject()) message += ": " + *subject;
    return message;
  }
  // The error's own wording is left out of the reply, since it may hold internal detail.
  return i18n::T_(c, kInternalKey);
}

// The statuses form the outer loop, so their order outranks that of the catalogue. An error
// matching both ErrUserNotFound (400) and ErrInvalidToken (401) gets 401, while GetErrorCode gives
// the text of ErrUserNotFound, which stands earlier.
int GetErrorStatus(const Error& err) {
  for (int status : kStatusOrder) {
    for (const auto& entry : kCatalogue) {
      if (entry.status == status && Is(err, *entry.error)) return status;
    }
  }
  return unavailable(err) ? kUnavailableStatus : kInternalStatus;
}

// The retry header depends on the error, not on the status: a catalogued 503 gets it only if the
// error also matches overloaded or unavailable. Returns success, because the reply has dealt with
// the error.
errors::Result<> AnswerError(exchange::Exchange& c, const Error& err) {
  c.JSON(static_cast<exchange::http::status>(GetErrorStatus(err)), {{"error", GetErrorCode(c, err)}});
  if (unavailable(err)) retryAfter(c);
  return {};
}

// Gives the reply that AnswerError gives for an uncatalogued overload, for callers without an
// error at hand.
errors::Result<> AnswerUnavailable(exchange::Exchange& c) {
  c.JSON(static_cast<exchange::http::status>(kUnavailableStatus), {{"error", i18n::T_(c, kInternalKey)}});
  retryAfter(c);
  return {};
}

}  // namespace korvo::responseErrors
