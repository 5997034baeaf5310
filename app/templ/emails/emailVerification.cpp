/*
 * Assembles the message body from translated paragraphs and the link button in reading order, then
 * wraps it with Card and layout::Base.
 */
#include "templ/emails/emailVerification.hpp"

#include "templ/emails/emailParts.hpp"
#include "templ/layout/base.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emails {

std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& layout) {
  const std::uint64_t lang = layout.LangID;
  // Kept unescaped because it serves twice, as page title and as header text, and layout::Base and
  // Card each escape their own copy.
  const std::string title = i18n::T___(lang, "email.email_verification_title");
  std::string body = Paragraph(Translated(lang, "email.email_greeting"));
  body += Paragraph(Translated(lang, "email.email_verification_message1"));
  body += ButtonWithCopy(lang, layout.Data.VerificationURL, "email.email_verify_button");
  body += Paragraph("<strong>" + Translated(lang, "email.email_verification_note") + "</strong>");
  body += Paragraph(Translated(lang, "email.email_ignore"));
  const std::string footer = CopyrightNotice() + i18n::T___(lang, "email.email_footer");
  return layout::Base(title, Card(title, body, footer));
}

}  // namespace korvo::emails
