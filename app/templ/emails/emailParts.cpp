/*
 * Small builders that return pieces of markup for the message functions to join. Arguments called
 * markup or body are inserted as they are, so their callers escape them; the other texts are
 * escaped here.
 */
#include "templ/emails/emailParts.hpp"

#include <ctime>

#include "templ/html.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emails {

std::string Translated(std::uint64_t langID, std::string_view key) { return templ::Escape(i18n::T___(langID, key)); }

std::string Paragraph(std::string_view markup) {
  std::string out = "<p>";
  return out.append(markup).append("</p>");
}

std::string Button(std::string_view url, std::string_view markup) {
  std::string out = R"(<div style="text-align: center;"><a href=")";
  // Vetting judges the address as written; escaping afterwards keeps a quote in it from ending the
  // href attribute.
  out.append(templ::Escape(templ::VetURL(url))).append(R"(" class="button">)");
  return out.append(markup).append("</a></div>");
}

std::string ButtonWithCopy(std::uint64_t langID, std::string_view url, std::string_view buttonKey) {
  std::string out = Button(url, Translated(langID, buttonKey));
  out += Paragraph(Translated(langID, "email.email_or_copy"));
  return out.append(R"(<div class="link-container">)").append(templ::Escape(url)).append("</div>");
}

std::string CopyrightNotice() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 125 gives 2025.
  return "© " + std::to_string(local.tm_year + 1900) + " ";
}

std::string Card(std::string_view headerText, std::string_view body, std::string_view footerText) {
  std::string out = R"(<div class="container"><div class="email-wrapper"><div class="email-header"><h1>)";
  out.append(templ::Escape(headerText)).append(R"(</h1></div><div class="email-body">)").append(body);
  // Callers pass the footer unescaped: text from Translated would be escaped twice, turning & into
  // &amp;amp;.
  out.append(R"(</div><div class="email-footer">)").append(Paragraph(templ::Escape(footerText)));
  return out.append("</div></div></div>");
}

}  // namespace korvo::emails
