/*
 * Finds a built-in English text by its full message key in a constant table. T_ and T___ reach it
 * through untranslated when they have no text to give, and only until the store's first load;
 * after that a missing key is answered with the key itself. The table is fixed at compile time and
 * nothing here changes, so a lookup needs no lock and no earlier call. The caller passes the text
 * through Format, so a literal percent sign in an entry has to be written as "%%".
 */
#include "utils/i18n/fallback.hpp"

#include <utility>

namespace korvo::i18n {
namespace {

// The English texts of db/seed.sql, by the key T_ is called with.
constexpr std::pair<std::string_view, std::string_view> kEnglish[] = {
    {"message_ok", "Operation completed successfully"},
    {"message_nok", "Operation failed"},
    {"translations_loaded", "Translations loaded"},
    {"translations_not_loaded", "Translations could not be loaded"},
    {"langs_loaded", "Languages and translations reloaded"},
    {"langs_not_loaded", "Languages and translations could not be reloaded"},
    {"error.err_invalid_body", "Invalid request body"},
    {"error.err_invalid_credentials", "Invalid email or password"},
    {"error.err_not_authenticated", "Authentication required"},
    {"error.err_user_not_found", "User not found"},
    {"error.err_user_inactive", "This user account is inactive"},
    {"error.err_email_not_verified", "Email address has not been verified"},
    {"error.err_email_exists", "An account with this email address already exists"},
    {"error.err_invalid_token", "Invalid token"},
    {"error.err_token_expired", "Token has expired"},
    {"error.err_first_last_name_required", "First and last name are required"},
    {"error.err_email_required", "Email address is required"},
    {"error.err_email_password_required", "Email and password are required"},
    {"error.err_token_required", "Token is required"},
    {"error.err_refresh_token_required", "Refresh token is required"},
    {"error.err_invalid_reset_token", "Invalid password reset token"},
    {"error.err_reset_token_expired", "Password reset token has expired"},
    {"error.err_passwords_do_not_match", "Passwords do not match"},
    {"error.err_invalid_password",
     "Password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter and "
     "one digit"},
    {"error.err_token_password_required", "Token and password are required"},
    {"error.err_invalid_verification_token", "Invalid verification token"},
    {"error.err_verification_token_expired", "Verification token has expired"},
    {"error.err_bad_attribute", "Invalid request parameter"},
    {"error.err_bad_field", "This field cannot be updated"},
    {"error.err_invalid_html", "Text is not valid XHTML"},
    {"error.err_openai_response_fail", "The translation service returned an error"},
    {"error.err_openai_bad_output", "The translation service returned a response in an unexpected format"},
    {"error.err_value_does_not_fit", "The value is too long or not valid UTF-8 text in the field"},
    {"error.err_internal_server_error", "Internal server error"},
    {"error.err_text_changed", "This text was changed by someone else since you opened it"},
    {"error.err_revision_not_found", "This revision does not exist"},
    {"error.err_too_many_attempts", "Too many failed sign-in attempts. Please try again later."},
    {"error.err_too_many_requests", "Too many requests. Please try again later."},
    {"error.err_invalid_email", "Invalid email address"},
    {"error.err_invalid_language", "This language is not available"},
    {"error.err_google_sign_in_off", "Sign-in with Google is not configured on this server"},
    {"error.err_registration_too_soon",
     "A verification email was sent to this address a moment ago. Please wait a minute before registering again."},
    {"auth.auth_registration_successful",
     "Registration successful. Please check your inbox to verify your email address."},
    {"auth.auth_if_account_exists",
     "If an account with this email address exists, a password reset link has been sent to it."},
    {"auth.auth_password_reset_successfully",
     "Your password has been reset. You can now sign in with your new password."},
    {"auth.auth_logged_out_successfully", "Signed out successfully"},
    {"email.email_verification_subject", "Verify your email address"},
    {"email.email_password_reset_subject", "Reset your password"},
    {"email.email_verification_title", "Verify your email address"},
    {"email.email_greeting", "Hello,"},
    {"email.email_verification_message1",
     "Thank you for signing up. Please confirm your email address by clicking the button below."},
    {"email.email_verify_button", "Verify email address"},
    {"email.email_or_copy", "Or copy and paste this link into your browser:"},
    {"email.email_verification_note", "This link will expire in 24 hours."},
    {"email.email_ignore", "If you did not create an account, you can safely ignore this email."},
    {"email.email_footer", "All rights reserved."},
    {"email.email_password_reset_title", "Reset your password"},
    {"email.email_password_reset_message1",
     "We received a request to reset the password for your account. Click the button below to choose a new password."},
    {"email.email_reset_button", "Reset password"},
    {"email.email_warning_title", "Important:"},
    {"email.email_password_reset_warning", "This link will expire in 1 hour and can be used only once."},
    {"email.email_ignore_reset",
     "If you did not request a password reset, you can safely ignore this email. Your password will not change."},
    {"email.email_admin_notification_title", "New user registration"},
    {"product_description.successfully_updated_fields", "Fields updated successfully"},
};

}  // namespace

// Takes the key whole, with its component prefix, unlike the store, for which place splits it
// first. "error.err_invalid_token" is one name here, but component "error" and key
// "err_invalid_token" there. A key without a dot, such as "message_ok", is looked up in the store
// under component "be", yet stands here without that prefix, so "be.message_ok" finds nothing. The
// returned view points into a string literal, so it stays valid for the whole run and does not
// depend on the lifetime of key.
std::optional<std::string_view> EnglishFallback(std::string_view key) {
  // A linear scan, so entries may stand in any order and a new one can go anywhere in the table.
  // Should a key be entered twice, the first entry wins and the later one is never reached.
  for (const auto& [name, text] : kEnglish) {
    // The match is exact in length and bytes: "Message_ok" or a key with a trailing blank does not
    // match "message_ok". The text goes out as stored, before any formatting.
    if (name == key) return text;
  }
  // An unknown key ends here, and so does an empty one, since no entry has an empty name. The
  // empty optional tells untranslated to answer with the key it was given.
  return std::nullopt;
}

}  // namespace korvo::i18n
