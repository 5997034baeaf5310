// The three e-mail bodies rendered with translations from the store: their
// markup, the escaping of texts and data, and the vetting of link addresses.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>

#include "../support/parts.hpp"
#include "service/emailService/email.hpp"
#include "templ/html.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::emailService {
namespace {

// The scope and component are the same for each text here. The component also shows up in the
// output when a text is not found, as the prefix of the key.
model::Translation text(std::uint64_t langID, std::string key, std::string data) {
  model::Translation t;
  t.LangID = langID;
  t.Scope.Name = "Backend";
  t.Component.Name = "email";
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

// Language 1 with every text of the two translated messages; a language 2
// only when asked for.
void loadTexts(bool withLang2) {
  // Several texts hold angle brackets, quotes or ampersands on purpose, so that a template that
  // forgets to escape one of them fails the comparison.
  std::vector<model::Translation> texts = {
      text(1, "email_verification_title", "Verify <your> address & more"),
      text(1, "email_greeting", "Hello \"friend\""),
      text(1, "email_verification_message1", "Thanks for signing up."),
      text(1, "email_verify_button", "Verify <now>"),
      text(1, "email_or_copy", "Or copy this link:"),
      text(1, "email_verification_note", "Valid for 24 hours"),
      text(1, "email_ignore", "Ignore it if it wasn't you."),
      text(1, "email_footer", "Korvo & Co"),
      text(1, "email_password_reset_title", "Reset <password>"),
      text(1, "email_password_reset_message1", "Someone asked for a new password."),
      text(1, "email_reset_button", "Reset"),
      text(1, "email_warning_title", "Careful:"),
      text(1, "email_password_reset_warning", "the link expires in 1 hour & works once"),
      text(1, "email_ignore_reset", "Ignore it if you did not ask."),
  };
  // Language 2 gets the title alone. The rest of the administrator notice is expected in English
  // from the template itself.
  if (withLang2) texts.push_back(text(2, "email_admin_notification_title", "Nowy <użytkownik>"));
  // ASSERT_TRUE returns from the function without a value, so this helper has to be void.
  ASSERT_TRUE(i18n::TransStore().LoadTranslations(texts));
}

std::string year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 2024 is stored as 124.
  return std::to_string(local.tm_year + 1900);
}

// Builds the expected page around a title and content that the caller passes already escaped.
// There is no whitespace between the elements, because the comparison is exact.
std::string document(const std::string& title, const std::string& content) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" )"
         R"(content="width=device-width, initial-scale=1.0"><title>)" +
         title + "</title><style>STYLE</style></head>" + R"(<body style="margin:0;padding:0;background:#f4f4f4;">)" +
         content + "</body></html>";
}

// The document with the style sheet's text replaced by STYLE.
std::string withoutStyle(const std::string& html) {
  auto open = html.find("<style>");
  auto close = html.find("</style>");
  // A page without a complete style element comes back unchanged, so the comparison fails and
  // shows the real output.
  if (open == std::string::npos || close == std::string::npos || close < open) return html;
  // The 7 is the length of the opening style tag, so both tags stay and only the text between them
  // is replaced.
  return html.substr(0, open + 7) + "STYLE" + html.substr(close);
}

struct Case {
  std::string name;
  bool withLang2;
  // Takes the service as a parameter, so the table can be built first and each message rendered
  // after its texts are loaded.
  std::function<std::string(const EmailService&)> render;
  std::string want;  // the document, style sheet left out
};

TEST(EmailTemplatesTest, RenderTheMessagesWithEscapedTextsAndVettedLinks) {
  config::EmailConfig cfg;
  EmailService service(cfg, nullptr, support::LangsWithoutDatabase());
  // The paragraph and its block are left open here. Each case adds the footer text, if it has one,
  // and the closing tags.
  const std::string footer = "<div class=\"email-footer\"><p>© " + year();
  // A link appears twice in the first two messages and is treated differently each time. The
  // button's address is vetted, so the javascript one becomes about:invalid#korvo, while the line
  // to copy shows the original text, escaped. The verification header repeats the title, but the
  // password reset header shows the greeting.
  const Case cases[] = {
      {"verification: translations and the link escaped, the button vetted", false,
       [](const EmailService& s) { return s.verificationEmailTemplate("javascript:alert('x')//<b>&c", 1); },
       document("Verify &lt;your&gt; address &amp; more",
                R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
                R"(<h1>Verify &lt;your&gt; address &amp; more</h1></div><div class="email-body">)"
                R"(<p>Hello &#34;friend&#34;</p><p>Thanks for signing up.</p>)"
                R"(<div style="text-align: center;"><a href="about:invalid#korvo" class="button">)"
                R"(Verify &lt;now&gt;</a></div><p>Or copy this link:</p>)"
                R"(<div class="link-container">javascript:alert(&#39;x&#39;)//&lt;b&gt;&amp;c</div>)"
                R"(<p><strong>Valid for 24 hours</strong></p><p>Ignore it if it wasn&#39;t you.</p></div>)" +
                    footer + " Korvo &amp; Co</p></div></div></div>")},
      {"password reset: the greeting in the header band, the warning block", false,
       [](const EmailService& s) {
         // The ampersand in the query must come out as a reference both in the button's address
         // and in the visible link.
         return s.passwordResetEmailTemplate("https://front.test/en/reset-password?token=a&b", 1);
       },
       document(
           "Reset &lt;password&gt;",
           R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
           R"(<h1>Hello &#34;friend&#34;</h1></div><div class="email-body"><p>Someone asked for a new password.</p>)"
           R"(<div style="text-align: center;"><a href="https://front.test/en/reset-password?token=a&amp;b" )"
           R"(class="button">Reset</a></div><p>Or copy this link:</p>)"
           R"(<div class="link-container">https://front.test/en/reset-password?token=a&amp;b</div>)"
           R"(<div class="warning"><strong>Careful:</strong> the link expires in 1 hour &amp; works once</div>)"
           R"(<p>Ignore it if you did not ask.</p></div>)" +
               footer + " Korvo &amp; Co</p></div></div></div>")},
      {"administrator notice: the name escaped, the admin panel button, the title in language 2", true,
       [](const EmailService& s) {
         // The last argument is only the base address; the template appends /admin/users for the
         // button.
         return s.newUserAdminNotificationTemplate("ann@example.com", "Ann <b>Smith</b>", "https://front.test");
       },
       document("Nowy &lt;użytkownik&gt;",
                R"(<div class="container"><div class="email-wrapper"><div class="email-header">)"
                R"(<h1>New User Registration</h1></div><div class="email-body"><p>Hello Administrator,</p>)"
                R"(<p>A new user has completed their registration and requires repository access.</p>)"
                R"(<div class="info-box"><strong>User Details:</strong>)"
                R"(<p><strong>Name:</strong> Ann &lt;b&gt;Smith&lt;/b&gt;</p>)"
                R"(<p><strong>Email:</strong> ann@example.com</p></div>)"
                R"(<p>Please assign the appropriate repositories to this user in the admin panel.</p>)"
                R"(<div style="text-align: center;"><a href="https://front.test/admin/users" class="button">)"
                R"(Go to Admin Panel</a></div></div>)" +
                    footer + " </p></div></div></div>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded before each render, because the expected title of the administrator notice depends on
    // language 2 being present.
    loadTexts(c.withLang2);
    EXPECT_EQ(withoutStyle(c.render(service)), c.want);
  }
}

TEST(EmailTemplatesTest, AdminTitleIsTheKeyWithoutLanguage2) {
  // The first test may have loaded language 2 in the same process, so this relies on a load
  // replacing the earlier texts rather than adding to them.
  loadTexts(false);
  config::EmailConfig cfg;
  std::string html = EmailService(cfg, nullptr, support::LangsWithoutDatabase())
                         .newUserAdminNotificationTemplate("a@b.c", "A", "https://front.test");
  // A missing text is shown as component, dot and key, so a gap in the translations is visible in
  // the message instead of leaving the title blank.
  EXPECT_NE(html.find("<title>email.email_admin_notification_title</title>"), std::string::npos) << html;
}

TEST(EmailTemplatesTest, StyleSheetHasARulePerStyledClass) {
  loadTexts(false);
  config::EmailConfig cfg;
  std::string html =
      EmailService(cfg, nullptr, support::LangsWithoutDatabase()).verificationEmailTemplate("https://front.test", 1);
  // Cuts out the sheet alone, since the class names also occur in the body and would be found
  // there even without a rule.
  std::string sheet = html.substr(html.find("<style>"), html.find("</style>") - html.find("<style>"));
  for (const char* styled :
       {"container", "email-wrapper", "email-header", "email-body", "button", "email-footer", "link-container"}) {
    // The leading dot and the trailing brace make this match a rule that starts with the class,
    // not a longer name that merely contains it.
    EXPECT_NE(sheet.find("." + std::string(styled) + " {"), std::string::npos) << styled;
  }
  // The password reset and administrator messages use these two classes, but the sheet has no rule
  // for them. Adding one means changing this check.
  for (const char* unstyled : {".warning", ".info-box"}) EXPECT_EQ(sheet.find(unstyled), std::string::npos);
  // The sheet's text is taken out first, so the search looks at the page's own markup. Blanks
  // inside a text are allowed; only a gap made up wholly of whitespace between two tags fails.
  EXPECT_FALSE(std::regex_search(withoutStyle(html), std::regex(R"(>\s+<)"))) << "whitespace between elements";
}

TEST(EmailTemplatesTest, VetURLKeepsSafeSchemesAndAddressesWithoutOne) {
  // The scheme is what stands before the first colon, and it must match a listed name as a whole,
  // in upper or lower case: httpx is refused, and so is a javascript address with a leading blank.
  // A colon after a slash starts no scheme, so the token a:b passes. Accepted addresses come back
  // unchanged, with their case and blanks kept, while an empty scheme is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"https://front.test/x", "https://front.test/x"},
      {"HTTP://front.test", "HTTP://front.test"},
      {"mailto:ann@example.com", "mailto:ann@example.com"},
      {"Tel:+48 123", "Tel:+48 123"},
      {"ftp://files.test", "ftp://files.test"},
      {"FTPS://files.test", "FTPS://files.test"},
      {"/en/verify-email?token=a:b", "/en/verify-email?token=a:b"},
      {"front.test/a", "front.test/a"},
      {"javascript:alert(1)", "about:invalid#korvo"},
      {"JavaScript:alert(1)", "about:invalid#korvo"},
      {" javascript:alert(1)", "about:invalid#korvo"},
      {"data:text/html,<b>x</b>", "about:invalid#korvo"},
      {"httpx://front.test", "about:invalid#korvo"},
      {":nothing-before", "about:invalid#korvo"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(templ::VetURL(url), want) << url;
}

TEST(EmailTemplatesTest, EscapeWritesTheFiveCharactersAsReferences) {
  // Both kinds of quote become numeric references, and characters outside ASCII such as ü pass
  // through. Each input character is escaped once: handling the ampersand after the others would
  // turn the reference for the angle bracket into &amp;lt;.
  EXPECT_EQ(templ::Escape(R"(a&b<c>d'e"f ü)"), "a&amp;b&lt;c&gt;d&#39;e&#34;f ü");
}

}  // namespace
}  // namespace korvo::emailService
