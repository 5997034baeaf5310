// The error catalogue: every failure that services and handlers report to
// clients, as fixed values compared by identity. An error matches an entry
// when it is the entry or wraps it.
//
// Handlers answer a failure with GetErrorStatus(err) and the JSON object
// {"error": GetErrorCode(c, err)}, which AnswerError writes.
#pragma once

#include <string>

#include "utils/errors/errors.hpp"
#include "utils/exchange/exchange.hpp"

namespace korvo::responseErrors {

using errors::Error;

inline const Error ErrInvalidBody{"invalid request body"};
inline const Error ErrInvalidCredentials{"invalid email or password"};
inline const Error ErrNotAuthenticated{"not authenticated"};
inline const Error ErrUserNotFound{"user not found"};
inline const Error ErrUserInactive{"user account is inactive"};
inline const Error ErrEmailNotVerified{"email not verified"};
inline const Error ErrEmailExists{"email already exists"};
inline const Error ErrInvalidToken{"invalid token"};
inline const Error ErrTokenExpired{"token has expired"};
inline const Error ErrFirstLastNameRequired{"first and last name is required"};
inline const Error ErrEmailRequired{"email is required"};
inline const Error ErrEmailPasswordRequired{"email and password are required"};
inline const Error ErrTokenRequired{"token is required"};
inline const Error ErrRefreshTokenRequired{"refresh token is required"};
inline const Error ErrInvalidResetToken{"invalid reset token"};
inline const Error ErrResetTokenExpired{"reset token has expired"};
inline const Error ErrPasswordsDoNotMatch{"passwords do not match"};
inline const Error ErrInvalidPassword{
    "password must be at least 10 characters long and contain at least one lowercase letter, one uppercase "
    "letter, and one digit"};
inline const Error ErrTokenPasswordRequired{"token and password are required"};
inline const Error ErrInvalidVerificationToken{"invalid verification token"};
inline const Error ErrVerificationTokenExpired{"verification token has expired"};
inline const Error ErrInvalidEmail{"invalid email address"};
inline const Error ErrBadAttribute{"bad attribute"};
inline const Error ErrBadField{"this field can not be updated"};
inline const Error ErrInvalidXHTML{"text is not in xhtml format"};
inline const Error ErrOpenAIResponseFail{"OpenAI responded with failure"};
inline const Error ErrOpenAIBadOutput{"OpenAI response does not obey the format"};
// A registration's language that is not one of the server's.
inline const Error ErrInvalidLanguage{"unknown language"};
// A registration that replaces an unconfirmed one of the same address
// sooner than the spacing of verification mails allows; clients get 429.
inline const Error ErrRegistrationTooSoon{"registration repeated too soon"};
// A value longer than its column or not UTF-8 text; the error names the
// field (FieldDoesNotFit).
inline const Error ErrValueDoesNotFit{"value does not fit its field"};
// A conditional save whose If-Match no longer matches the stored texts
// (clients get 412 and the current ETag), and a revision that is not kept.
inline const Error ErrTextChanged{"the text has changed since it was read"};
inline const Error ErrRevisionNotFound{"revision not found"};

// ErrValueDoesNotFit about the named field.
Error FieldDoesNotFit(std::string field);

// The client message: the translation (T_) of the message key of the first
// entry, in catalogue order, that err matches, followed by ": " and the
// error's subject when it names one; "error.err_internal_server_error" for
// an error outside the catalogue.
std::string GetErrorCode(const exchange::Exchange& c, const Error& err);

// The HTTP status: entries are tried by status, 401 before 400 before 409
// before 429 before 503, so an error matching several takes the first of these; for an
// error outside the catalogue 503 when it is an overload refusal
// (errors::ErrOverloaded) or a part out of reach (errors::ErrUnavailable),
// else 500.
int GetErrorStatus(const Error& err);

// Replies to the request with the status and body above; a 503 of an
// overload refusal or of a part out of reach also gets "Retry-After: 1".
errors::Result<> AnswerError(exchange::Exchange& c, const Error& err);

// Replies 503 with "Retry-After: 1" and the internal-error message: the
// server cannot answer now (a bound is full, the database failed), and a
// retry may well succeed.
errors::Result<> AnswerUnavailable(exchange::Exchange& c);

}  // namespace korvo::responseErrors
