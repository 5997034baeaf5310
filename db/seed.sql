-- Development data: English and Polish, and every text the server looks up,
-- in both languages. Safe to load again: existing rows are updated in place.
-- Load after db/schema.sql: mariadb <name> < db/seed.sql
--
-- Every stored text is run through a printf-style formatter before use, so a
-- literal percent sign must be written "%%". None of the texts below holds one.

SET NAMES utf8mb4;

INSERT INTO korvo_language
  (id, created_at, name, iso_code, lang_code, date_format, date_format_short,
   rtl, is_default, active, flag)
VALUES
  (1, NOW(), 'English', 'en', 'en-US', 'MM/DD/YYYY', 'MM/DD/YY', 0, 1, 1, '🇬🇧'),
  (2, NOW(), 'Polski',  'pl', 'pl-PL', 'DD.MM.YYYY', 'DD.MM.YY', 0, 0, 1, '🇵🇱')
ON DUPLICATE KEY UPDATE
  name = VALUES(name), iso_code = VALUES(iso_code), lang_code = VALUES(lang_code),
  date_format = VALUES(date_format), date_format_short = VALUES(date_format_short),
  rtl = VALUES(rtl), is_default = VALUES(is_default), active = VALUES(active),
  flag = VALUES(flag), deleted_at = NULL;

INSERT IGNORE INTO korvo_scopes (name) VALUES ('Backend');

-- "be" holds the keys without a dot; the others are the part before the dot.
INSERT IGNORE INTO korvo_components (name)
VALUES ('be'), ('error'), ('auth'), ('email'), ('product_description');

-- One row per key with both texts, so both languages get the same key set.
DROP TEMPORARY TABLE IF EXISTS seed_texts;
CREATE TEMPORARY TABLE seed_texts (
  component VARCHAR(255) NOT NULL,
  `key`     VARCHAR(255) NOT NULL,
  en        LONGTEXT     NOT NULL,
  pl        LONGTEXT     NOT NULL,
  PRIMARY KEY (component, `key`)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

INSERT INTO seed_texts (component, `key`, en, pl) VALUES
  -- Envelope messages of the language and settings endpoints.
  ('be', 'message_ok', 'Operation completed successfully', 'Operacja zakończona pomyślnie'),
  ('be', 'message_nok', 'Operation failed', 'Operacja nie powiodła się'),
  ('be', 'translations_loaded', 'Translations loaded', 'Tłumaczenia zostały wczytane'),
  ('be', 'translations_not_loaded', 'Translations could not be loaded', 'Nie udało się wczytać tłumaczeń'),
  ('be', 'langs_loaded', 'Languages and translations reloaded', 'Języki i tłumaczenia zostały ponownie wczytane'),
  ('be', 'langs_not_loaded', 'Languages and translations could not be reloaded', 'Nie udało się ponownie wczytać języków i tłumaczeń'),

  -- Client messages of the error catalogue.
  ('error', 'err_invalid_body', 'Invalid request body', 'Nieprawidłowa treść żądania'),
  ('error', 'err_invalid_credentials', 'Invalid email or password', 'Nieprawidłowy adres e-mail lub hasło'),
  ('error', 'err_not_authenticated', 'Authentication required', 'Wymagane jest zalogowanie'),
  ('error', 'err_user_not_found', 'User not found', 'Nie znaleziono użytkownika'),
  ('error', 'err_user_inactive', 'This user account is inactive', 'To konto użytkownika jest nieaktywne'),
  ('error', 'err_email_not_verified', 'Email address has not been verified', 'Adres e-mail nie został zweryfikowany'),
  ('error', 'err_email_exists', 'An account with this email address already exists', 'Konto z tym adresem e-mail już istnieje'),
  ('error', 'err_invalid_token', 'Invalid token', 'Nieprawidłowy token'),
  ('error', 'err_token_expired', 'Token has expired', 'Token wygasł'),
  ('error', 'err_first_last_name_required', 'First and last name are required', 'Imię i nazwisko są wymagane'),
  ('error', 'err_email_required', 'Email address is required', 'Adres e-mail jest wymagany'),
  ('error', 'err_email_password_required', 'Email and password are required', 'Adres e-mail i hasło są wymagane'),
  ('error', 'err_token_required', 'Token is required', 'Token jest wymagany'),
  ('error', 'err_refresh_token_required', 'Refresh token is required', 'Token odświeżania jest wymagany'),
  ('error', 'err_invalid_reset_token', 'Invalid password reset token', 'Nieprawidłowy token resetowania hasła'),
  ('error', 'err_reset_token_expired', 'Password reset token has expired', 'Token resetowania hasła wygasł'),
  ('error', 'err_passwords_do_not_match', 'Passwords do not match', 'Hasła nie są zgodne'),
  ('error', 'err_invalid_password',
   'Password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter and one digit',
   'Hasło musi mieć co najmniej 10 znaków i zawierać co najmniej jedną małą literę, jedną wielką literę i jedną cyfrę'),
  ('error', 'err_token_password_required', 'Token and password are required', 'Token i hasło są wymagane'),
  ('error', 'err_invalid_verification_token', 'Invalid verification token', 'Nieprawidłowy token weryfikacyjny'),
  ('error', 'err_verification_token_expired', 'Verification token has expired', 'Token weryfikacyjny wygasł'),
  ('error', 'err_bad_attribute', 'Invalid request parameter', 'Nieprawidłowy parametr żądania'),
  ('error', 'err_bad_field', 'This field cannot be updated', 'Tego pola nie można zaktualizować'),
  ('error', 'err_invalid_html', 'Text is not valid XHTML', 'Tekst nie jest poprawnym kodem XHTML'),
  ('error', 'err_openai_response_fail', 'The translation service returned an error', 'Usługa tłumaczeniowa zwróciła błąd'),
  ('error', 'err_openai_bad_output', 'The translation service returned a response in an unexpected format', 'Usługa tłumaczeniowa zwróciła odpowiedź w nieoczekiwanym formacie'),
  ('error', 'err_value_does_not_fit', 'The value is too long or not valid UTF-8 text in the field',
   'Wartość jest za długa lub nie jest poprawnym tekstem UTF-8 w polu'),
  ('error', 'err_internal_server_error', 'Internal server error', 'Wewnętrzny błąd serwera'),
  ('error', 'err_text_changed', 'This text was changed by someone else since you opened it',
   'Ten tekst został zmieniony przez kogoś innego od czasu jego otwarcia'),
  ('error', 'err_revision_not_found', 'This revision does not exist', 'Ta wersja nie istnieje'),
  ('error', 'err_too_many_attempts', 'Too many failed sign-in attempts. Please try again later.',
   'Zbyt wiele nieudanych prób logowania. Spróbuj ponownie później.'),
  ('error', 'err_too_many_requests', 'Too many requests. Please try again later.',
   'Zbyt wiele żądań. Spróbuj ponownie później.'),
  ('error', 'err_invalid_email', 'Invalid email address', 'Nieprawidłowy adres e-mail'),
  ('error', 'err_invalid_language', 'This language is not available', 'Ten język jest niedostępny'),
  ('error', 'err_google_sign_in_off', 'Sign-in with Google is not configured on this server',
   'Logowanie przez Google nie jest skonfigurowane na tym serwerze'),
  ('error', 'err_registration_too_soon',
   'A verification email was sent to this address a moment ago. Please wait a minute before registering again.',
   'Na ten adres wysłano przed chwilą wiadomość weryfikacyjną. Odczekaj minutę przed ponowną rejestracją.'),

  -- Messages of the authentication endpoints.
  ('auth', 'auth_registration_successful',
   'Registration successful. Please check your inbox to verify your email address.',
   'Rejestracja zakończona pomyślnie. Sprawdź skrzynkę odbiorczą, aby potwierdzić adres e-mail.'),
  ('auth', 'auth_if_account_exists',
   'If an account with this email address exists, a password reset link has been sent to it.',
   'Jeśli konto z tym adresem e-mail istnieje, wysłaliśmy na nie link do zresetowania hasła.'),
  ('auth', 'auth_password_reset_successfully',
   'Your password has been reset. You can now sign in with your new password.',
   'Hasło zostało zresetowane. Możesz teraz zalogować się nowym hasłem.'),
  ('auth', 'auth_logged_out_successfully', 'Signed out successfully', 'Wylogowano pomyślnie'),

  -- E-mail subjects and texts. The footer follows the copyright notice.
  ('email', 'email_verification_subject', 'Verify your email address', 'Potwierdź swój adres e-mail'),
  ('email', 'email_password_reset_subject', 'Reset your password', 'Zresetuj swoje hasło'),
  ('email', 'email_verification_title', 'Verify your email address', 'Potwierdź swój adres e-mail'),
  ('email', 'email_greeting', 'Hello,', 'Dzień dobry,'),
  ('email', 'email_verification_message1',
   'Thank you for signing up. Please confirm your email address by clicking the button below.',
   'Dziękujemy za rejestrację. Potwierdź swój adres e-mail, klikając poniższy przycisk.'),
  ('email', 'email_verify_button', 'Verify email address', 'Potwierdź adres e-mail'),
  ('email', 'email_or_copy', 'Or copy and paste this link into your browser:', 'Możesz też skopiować poniższy link i wkleić go do przeglądarki:'),
  ('email', 'email_verification_note', 'This link will expire in 24 hours.', 'Link jest ważny przez 24 godziny.'),
  ('email', 'email_ignore',
   'If you did not create an account, you can safely ignore this email.',
   'Jeśli nie zakładasz u nas konta, możesz bezpiecznie zignorować tę wiadomość.'),
  ('email', 'email_footer', 'All rights reserved.', 'Wszelkie prawa zastrzeżone.'),
  ('email', 'email_password_reset_title', 'Reset your password', 'Resetowanie hasła'),
  ('email', 'email_password_reset_message1',
   'We received a request to reset the password for your account. Click the button below to choose a new password.',
   'Otrzymaliśmy prośbę o zresetowanie hasła do Twojego konta. Kliknij poniższy przycisk, aby ustawić nowe hasło.'),
  ('email', 'email_reset_button', 'Reset password', 'Zresetuj hasło'),
  ('email', 'email_warning_title', 'Important:', 'Uwaga:'),
  ('email', 'email_password_reset_warning',
   'This link will expire in 1 hour and can be used only once.',
   'Link jest ważny przez 1 godzinę i można go użyć tylko raz.'),
  ('email', 'email_ignore_reset',
   'If you did not request a password reset, you can safely ignore this email. Your password will not change.',
   'Jeśli prośba o zresetowanie hasła nie pochodzi od Ciebie, możesz bezpiecznie zignorować tę wiadomość. Twoje hasło pozostanie bez zmian.'),
  ('email', 'email_admin_notification_title', 'New user registration', 'Nowa rejestracja użytkownika'),

  -- Product description editor.
  ('product_description', 'successfully_updated_fields', 'Fields updated successfully', 'Pola zostały pomyślnie zaktualizowane');

INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data)
SELECT 1, s.id, c.id, t.`key`, t.en
FROM seed_texts t
JOIN korvo_components c ON c.name = t.component
JOIN korvo_scopes s ON s.name = 'Backend'
ON DUPLICATE KEY UPDATE data = VALUES(data);

INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data)
SELECT 2, s.id, c.id, t.`key`, t.pl
FROM seed_texts t
JOIN korvo_components c ON c.name = t.component
JOIN korvo_scopes s ON s.name = 'Backend'
ON DUPLICATE KEY UPDATE data = VALUES(data);

DROP TEMPORARY TABLE seed_texts;
