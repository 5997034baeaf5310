/*
 * Joins the translated message, the button with its copyable link, the warning and the closing
 * line into a body, then passes it through Card and layout::Base.
 */
#include "templ/emails/emailPasswordReset.hpp"

#include "templ/emails/emailParts.hpp"
#include "templ/layout/base.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emails {

std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& layout) {
  const std::uint64_t lang = layout.LangID;
  std::string body = Paragraph(Translated(lang, "email.email_password_reset_message1"));
  body += ButtonWithCopy(lang, layout.Data.ResetURL, "email.email_reset_button");
  body += R"(<div class="warning"><strong>)" + Translated(lang, "email.email_warning_title") + "</strong> " +
          Translated(lang, "email.email_password_reset_warning") + "</div>";
  body += Paragraph(Translated(lang, "email.email_ignore_reset"));
  // Taken from T___ and not from Translated, because Card escapes the footer itself. The notice
  // already ends in a space, which separates the two.
  const std::string footer = CopyrightNotice() + i18n::T___(lang, "email.email_footer");
  return layout::Base(i18n::T___(lang, "email.email_password_reset_title"),
                      Card(i18n::T___(lang, "email.email_greeting"), body, footer));
}

}  // namespace korvo::emails
