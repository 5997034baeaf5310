/*
 * Builds the notice as one string of markup: paragraphs and a button are appended in reading
 * order, Card frames them, and layout::Base makes the result a whole document.
 */
#include "templ/emails/emailAdminNotification.hpp"

#include "templ/emails/emailParts.hpp"
#include "templ/html.hpp"
#include "templ/layout/base.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emails {

std::string EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& layout) {
  const view::EmailAdminNotificationData& user = layout.Data;
  std::string body = Paragraph("Hello Administrator,");
  body += Paragraph("A new user has completed their registration and requires repository access.");
  body += R"(<div class="info-box"><strong>User Details:</strong>)";
  // Paragraph inserts its argument as markup, so the user's values must be escaped here: a name of
  // A<b arrives as A&lt;b.
  body += Paragraph("<strong>Name:</strong> " + templ::Escape(user.UserName));
  // The closing tag ends the info-box block opened above.
  body += Paragraph("<strong>Email:</strong> " + templ::Escape(user.UserEmail)) + "</div>";
  body += Paragraph("Please assign the appropriate repositories to this user in the admin panel.");
  body += Button(user.BaseURL + "/admin/users", "Go to Admin Panel");
  // The footer holds the copyright notice alone: no footer text of its own.
  return layout::Base(i18n::T___(layout.LangID, "email.email_admin_notification_title"),
                      Card("New User Registration", body, CopyrightNotice()));
}

}  // namespace korvo::emails
