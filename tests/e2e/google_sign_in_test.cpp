// Sign-in with a Google account through the running server, against a fake
// of Google's token and user-info endpoints (tests/fakes/google_oauth.py), a
// real MariaDB and the test mail server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <tuple>

#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

// The address the server gets as APP_BASE_URL. Redirects after a sign-in must start with it, and
// it differs from the loopback address that requests go to, so the two cannot be mixed up.
constexpr const char* kBaseURL = "http://front.test";

std::vector<std::string> setCookies(const Reply& reply) { return reply.Values("set-cookie"); }

// The tests share one fake and one database, so rows outlive the test that made them. Each test
// that stores or expects accounts therefore deletes the rows of its own addresses first.
class Google : public DatabaseSuite<Google> {
 public:
  // No translations, so messages are their keys; the fake Google runs in a
  // directory of its own, where it logs its requests.
  static bool Prepare() {
    // Env() dereferences google_, so the fake has to be created here before the settings are
    // gathered.
    if (!NoTranslations()) return false;
    google_ = std::make_unique<FakeGoogle>();
    return google_->Ready();
  }
  static std::vector<std::string> Env() {
    return SignInEnv("google-e2e") + MailEnv() + std::vector<std::string>{std::string("APP_BASE_URL=") + kBaseURL} +
           google_->Env();
  }
  static void TearDownTestSuite() {
    // The fake goes last, so it still exists while the base class tears down. The explicit reset
    // ends it here rather than at the destruction of static objects.
    DatabaseSuite::TearDownTestSuite();
    google_.reset();
  }

 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to count mails
    // without the mail server's directory.
    ASSERT_NE(std::getenv("KORVO_TEST_SMTP_DIR"), nullptr) << "KORVO_TEST_SMTP_DIR must name the test mail server";
  }

  // headers holds raw header lines, each ending in CRLF, as callback() passes them.
  static Reply get(const std::string& target, const std::string& headers = "") {
    return Send(Port(), "GET", target, "", headers);
  }
  // The callback with a matching state cookie.
  static Reply callback(const std::string& code) {
    // State and cookie are both s1, so the state check passes without a visit to the login route
    // first. The code decides which profile the fake answers with.
    return get("/api/v1/public/auth/google/callback?state=s1&code=" + code, "Cookie: oauth_state=s1\r\n");
  }
  static void exec(std::string_view sql, const std::vector<db::Param>& params = {}) { Exec(sql, params); }
  // The stored account columns that a Google sign-in may touch.
  static std::optional<std::vector<std::string>> row(const std::string& email) {
    // The column order is a contract with the tests: they compare the first nine cells by
    // position, replace index 2 (the avatar) and read index 9 (last_login_at). A new column in
    // between would shift them.
    auto found = db_->First(
        "SELECT provider, provider_id, avatar_url, is_active, email_verified, lang, password, first_name, last_name, "
        "last_login_at, updated_at FROM korvo_customers WHERE email = ?",
        {email});
    // Nothing means that there is no such account, which tests tell apart from a row with empty
    // cells.
    if (!found) return std::nullopt;
    std::vector<std::string> cells;
    for (size_t i = 0; i < found->Size(); ++i) cells.push_back(found->Text(i));
    return cells;
  }

  static inline std::unique_ptr<FakeGoogle> google_;
};

TEST_F(Google, LoginSendsTheBrowserToTheConsentPageWithAFreshState) {
  Reply reply = get("/api/v1/public/auth/google");
  ASSERT_EQ(reply.status, 303) << reply.body;
  // The match results point into this string, so it must be a named variable that lives as long as
  // m.
  std::string location = reply.Header("location").value_or("");
  std::smatch m;
  // regex_match has to cover the whole address, so an extra, missing or reordered parameter fails.
  // The groups are the redirect address, the scopes and a state of 32 hex digits.
  ASSERT_TRUE(
      std::regex_match(location, m,
                       std::regex(R"(https://consent\.test/o/oauth2/auth\?access_type=online&client_id=fake-client)"
                                  R"(&redirect_uri=([^&]+)&response_type=code&scope=([^&]+)&state=([0-9a-f]{32}))")))
      << location;
  // Percent-encoded, with %3A for a colon and %2F for a slash. It names the callback route on the
  // server and does not use kBaseURL.
  EXPECT_EQ(m[1].str(), "http%3A%2F%2F127.0.0.1%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2Fcallback");
  // The plus sign between the two scopes is the form encoding of a space.
  EXPECT_EQ(
      m[2].str(),
      "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo."
      "profile");
  auto cookies = setCookies(reply);
  ASSERT_EQ(cookies.size(), 1u);
  // The cookie must hold the very state that went into the link, because the callback compares the
  // two.
  EXPECT_TRUE(cookies[0].starts_with("oauth_state=" + m[3].str() + "; expires=")) << cookies[0];
  // Lax still lets the browser send the cookie on the top-level GET that brings it back from
  // Google; Strict would withhold it there.
  EXPECT_TRUE(cookies[0].ends_with("; path=/; HttpOnly; SameSite=Lax")) << cookies[0];
  // A second visit must get another address. Only the state is expected to vary, so a fixed state
  // would fail here.
  EXPECT_NE(get("/api/v1/public/auth/google").Header("location"), location);
}

TEST_F(Google, CallbackChecksStateAndCodeBeforeGoogleIsAsked) {
  struct Case {
    std::string target, cookie, error;
    bool expiresState;
  };
  // The first three fail on the state (no cookie, a different value, no parameter) and leave the
  // cookie alone. In the last two the state matches but there is no code, so the state is used up
  // and its cookie expired.
  const std::vector<Case> cases = {
      {"?state=s1&code=new", "", "error.err_invalid_token", false},
      {"?state=s2&code=new", "oauth_state=s1", "error.err_invalid_token", false},
      {"?code=new", "oauth_state=s1", "error.err_invalid_token", false},
      {"?state=s1", "oauth_state=s1", "error.err_invalid_body", true},
      {"?state=s1&error=access_denied", "oauth_state=s1", "error.err_invalid_body", true},
  };
  for (const Case& c : cases) {
    // An empty cookie sends no Cookie header at all, rather than one with an empty value.
    Reply reply =
        get("/api/v1/public/auth/google/callback" + c.target, c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n");
    EXPECT_EQ(reply.status, 400) << c.target;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, so the
    // comparison fails instead of the test throwing.
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", c.error}})) << c.target;
    auto cookies = setCookies(reply);
    // Fatal, because cookies[0] is read next.
    ASSERT_EQ(cookies.size(), c.expiresState ? 1u : 0u) << c.target;
    if (c.expiresState) {
      EXPECT_TRUE(cookies[0].starts_with("oauth_state=; expires=")) << cookies[0];
    }
  }
}

TEST_F(Google, FirstSignInCreatesTheAccountAndTheNextChangesOnlyTheAvatar) {
  exec("DELETE FROM korvo_customers WHERE email = 'new@google.test'");
  // Mails are compared as a difference from this count, so those of earlier tests do not matter.
  int notices = MailsWith("new@google.test");
  Reply first = callback("new");
  ASSERT_EQ(first.status, 303) << first.body << server_->Proc().Stderr();
  EXPECT_EQ(first.Header("location"), std::string(kBaseURL) + "/en");
  EXPECT_EQ(first.body, "");
  // The name is what stands before the first equals sign. A set makes the comparison independent
  // of the order of the cookies.
  std::set<std::string> names;
  for (const auto& line : setCookies(first)) names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"oauth_state", "access_token", "refresh_token", "is_authenticated"}));
  auto created = row("new@google.test");
  ASSERT_TRUE(created);
  // The first nine cells run from provider to last_name; the two timestamps are left out because
  // their values vary. The empty seventh cell is the password: the account has none.
  EXPECT_EQ(
      std::vector<std::string>(created->begin(), created->begin() + 9),
      (std::vector<std::string>{"google", "g-100", "https://img.test/1.png", "1", "1", "en", "", "Gia", "Oogle"}));
  EXPECT_EQ(MailsWith("new@google.test"), notices + 1) << "the administrator is told of the new account";

  // The name now differs from the profile's and the login time is empty, so the next sign-in shows
  // that it keeps the one and sets the other.
  exec("UPDATE korvo_customers SET first_name = 'Kept', last_login_at = NULL WHERE email = 'new@google.test'");
  auto before = row("new@google.test");
  Reply again = callback("again");
  ASSERT_EQ(again.status, 303) << again.body;
  auto after = row("new@google.test");
  // Both must hold a row before they are dereferenced. The expected result is then the old row
  // with only the avatar replaced.
  ASSERT_TRUE(before && after);
  (*before)[2] = "https://img.test/2.png";
  EXPECT_EQ(std::vector<std::string>(after->begin(), after->begin() + 9),
            std::vector<std::string>(before->begin(), before->begin() + 9));
  EXPECT_NE((*after)[9], "") << "last_login_at is set";
  // Still one more than at the start: the second sign-in sends no notice.
  EXPECT_EQ(MailsWith("new@google.test"), notices + 1);
}

TEST_F(Google, ALocalAccountWithTheAddressIsLinked) {
  // An unconfirmed account loses the password, names and language that its
  // registrant chose without proving the mailbox (the profile's come
  // instead); a confirmed one keeps them.
  for (auto [email, verified, stored, lang, notified, password, first, last] :
       {std::tuple{"unconfirmed@shop.test", false, "pl", "en", 1, "", "Gia", "Oogle"},
        std::tuple{"confirmed@shop.test", true, "de", "de", 0, "hash", "Lou", "Cal"}}) {
    // The structured bindings are plain C strings, hence the conversions to std::string for the
    // parameters and comparisons.
    exec("DELETE FROM korvo_customers WHERE email = ?", {std::string(email)});
    // verified is bound twice, as email_verified and as the condition of IF. The unconfirmed row
    // starts with the token 'digest', the confirmed one with an empty token.
    exec(
        "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified, lang, "
        "email_verification_token) VALUES (?, 'hash', 'Lou', 'Cal', 1, ?, ?, IF(?, '', 'digest'))",
        {std::string(email), verified, std::string(stored), verified});
    int notices = MailsWith(email);
    Reply reply = callback(std::string(email).substr(0, std::string(email).find('@')));
    ASSERT_EQ(reply.status, 303) << email << reply.body << server_->Proc().Stderr();
    // The unconfirmed account was stored with pl but is sent to /en, while the confirmed one keeps
    // de.
    EXPECT_EQ(reply.Header("location"), std::string(kBaseURL) + "/" + lang);
    auto linked = row(email);
    ASSERT_TRUE(linked);
    // One side of the comparison is a std::string so that the text is compared; two C strings
    // would compare as pointers.
    EXPECT_EQ(std::vector<std::string>(linked->begin(), linked->begin() + 9),
              (std::vector<std::string>{"google", email == std::string("confirmed@shop.test") ? "g-300" : "g-200",
                                        "https://img.test/1.png", "1", "1", lang, password, first, last}));
    EXPECT_EQ(MailsWith(email), notices + notified) << email;
    // For the unconfirmed account this shows that 'digest' was cleared by the link.
    EXPECT_EQ(db_->First("SELECT email_verification_token FROM korvo_customers WHERE email = ?", {std::string(email)})
                  ->Text(0),
              "");
  }
  // A stored language that is not a plain code never reaches the redirect.
  exec("UPDATE korvo_customers SET lang = '/evil.test' WHERE email = 'confirmed@shop.test'");
  // Appended as it stands, the value would make a path that starts with two slashes; the default
  // language is used instead.
  EXPECT_EQ(callback("confirmed").Header("location"), std::string(kBaseURL) + "/en");
}

// Someone registers the address without confirming it, then the mailbox's owner signs in through
// Google. The account is linked, and the password set at registration must stop working.
TEST_F(Google, AnAddressRegisteredByAnotherIsNotTakenOverThroughTheLink) {
  exec("DELETE FROM korvo_customers WHERE email = 'victim@shop.test'");
  auto post = [](const std::string& path, const json& body) {
    return Send(Port(), "POST", "/api/v1/public/auth" + path, body.dump(), "Content-Type: application/json\r\n");
  };
  const json attacker = {{"email", "victim@shop.test"}, {"password", "Attacker1Password"}};
  ASSERT_EQ(post("/register", {{"email", "victim@shop.test"},
                               {"password", "Attacker1Password"},
                               {"confirm_password", "Attacker1Password"},
                               {"first_name", "Eve"},
                               {"last_name", "Il"}})
                .status,
            201);
  ASSERT_EQ(callback("victim").status, 303) << server_->Proc().Stderr();
  // The same password was accepted at registration just above, so a 401 means that the link
  // removed it.
  Reply login = post("/login", attacker);
  EXPECT_EQ(login.status, 401) << "the registrant's password no longer opens the owner's account: " << login.body;
  // The owner can still set a password through the mailbox.
  int resets = MailsWith("reset-password?token=");
  EXPECT_EQ(post("/forgot-password", {{"email", "victim@shop.test"}}).status, 200);
  // The mail may arrive after the reply, so this polls until the count changes. The exact check
  // that follows also catches a second mail.
  Eventually([&] { return MailsWith("reset-password?token=") != resets; }, 10s);
  EXPECT_EQ(MailsWith("reset-password?token="), resets + 1) << "a reset mail reaches the owner";
}

TEST_F(Google, ABlockedAccountStaysBlockedAndUnchanged) {
  exec("DELETE FROM korvo_customers WHERE email = 'blocked@shop.test'");
  exec(
      "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified) "
      "VALUES ('blocked@shop.test', 'hash', 'Bo', 'Cked', 0, 1)");
  // Found by address (not linked yet), then by its Google id.
  for (const char* linked : {"",
                             "UPDATE korvo_customers SET provider = 'google', provider_id = 'g-600' "
                             "WHERE email = 'blocked@shop.test'"}) {
    // The empty string of the first round means that there is nothing to run. The snapshot is
    // taken after this update, so the comparison covers only what the callback does.
    if (*linked) exec(linked);
    auto before = row("blocked@shop.test");
    Reply reply = callback("blocked");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "error.err_user_inactive"}}));
    // A successful sign-in sets four cookies; one alone means that no session was started.
    EXPECT_EQ(setCookies(reply).size(), 1u) << "only the state cookie is expired";
    EXPECT_EQ(row("blocked@shop.test"), before);
  }
}

TEST_F(Google, AProfileThatNamesNoAccountSignsInToNone) {
  exec("DELETE FROM korvo_customers WHERE email IN ('ann@shop.test', 'noid@google.test', '') OR email LIKE 'x@shop%'");
  exec(
      "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified) "
      "VALUES ('ann@shop.test', 'hash', 'Ann', 'Lee', 1, 1)");
  // Counting the whole table also catches a row stored under an unexpected address, which a lookup
  // by email would miss.
  auto customers = [] { return db_->First("SELECT COUNT(*) FROM korvo_customers")->Uint(0); };
  const std::uint64_t before = customers();
  auto ann = row("ann@shop.test");
  struct Case {
    std::string code;
    int status;
  };
  // No id; an empty address; an address that would extend an SMTP command;
  // another address that the table's collation takes for Ann's confirmed one.
  const std::vector<Case> cases = {{"no-id", 500}, {"no-email", 400}, {"angle", 400}, {"accent", 409}};
  for (const Case& c : cases) {
    // Asked twice, because a first attempt that stored something could make the second one find it
    // and answer differently.
    for (int twice = 0; twice < 2; ++twice) {
      Reply reply = callback(c.code);
      EXPECT_EQ(reply.status, c.status) << c.code << reply.body;
      if (c.status == 400) {
        EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "error.err_invalid_email"}})) << c.code;
      }
      EXPECT_EQ(setCookies(reply).size(), 1u) << c.code << ": nobody is signed in";
    }
    EXPECT_EQ(customers(), before) << c.code;
  }
  EXPECT_EQ(row("ann@shop.test"), ann);
}

TEST_F(Google, FailuresOfGoogleOrOfTheProfile) {
  exec("DELETE FROM korvo_customers WHERE email = 'unverified@google.test'");
  struct Case {
    std::string code;
    int status;
    std::string logged;  // empty: not logged
  };
  const std::vector<Case> cases = {
      {"unverified", 400, "Google OAuth callback error: email not verified"},
      {"refused-profile", 400, "Google OAuth callback error: email not verified"},
      {"not-json", 500, "Google OAuth callback error: failed to fetch user info: "},
      {"unknown-code", 500, "Google OAuth callback error: failed to exchange code: "},
  };
  for (const Case& c : cases) {
    Reply reply = callback(c.code);
    EXPECT_EQ(reply.status, c.status) << c.code << reply.body;
    // contains is false for a discarded value too, so a body that is not JSON fails here.
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << reply.body;
    // Polled, since the log line may reach the file after the reply has reached the client.
    EXPECT_TRUE(server_->Proc().WaitForStderr(c.logged, 2s)) << c.code << server_->Proc().Stderr();
  }
  EXPECT_FALSE(row("unverified@google.test")) << "nothing is stored for an unverified profile";
  // The exchange carried the client credentials as form fields, the profile read the bearer token.
  std::string log = ReadFile(google_->dir.Path() / "requests.log");
  EXPECT_NE(log.find(R"("client_secret": "fake-secret")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("authorization": "Bearer t-unverified")"), std::string::npos) << log;
  // The client secret goes to the token endpoint but must not show up in the server's error
  // output.
  EXPECT_EQ(server_->Proc().Stderr().find("fake-secret"), std::string::npos);
}

// Without a client id there is no Google sign-in: its two routes say so with
// a catalogue error (never a redirect to Google with an empty client), and
// the settings say it is off.
class GoogleOff : public DatabaseSuite<GoogleOff> {
 public:
  static bool Prepare() { return NoTranslations(); }
  // Google::Env() also adds the fake's settings; without them no client id is set.
  static std::vector<std::string> Env() { return SignInEnv("google-off-e2e"); }
};

TEST_F(GoogleOff, SignInAnswersThatItIsNotConfigured) {
  for (const std::string target :
       {"/api/v1/public/auth/google", "/api/v1/public/auth/google/callback?state=s1&code=c1"}) {
    SCOPED_TRACE(target);
    // The cookie matches the state in the callback's target, so the 404 cannot be mistaken for a
    // failed state check, which answers 400.
    Reply reply = Send(Port(), "GET", target, "", "Cookie: oauth_state=s1\r\n");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body), json({{"error", "error.err_google_sign_in_off"}}));
    EXPECT_FALSE(reply.Header("location"));
    EXPECT_TRUE(reply.Values("set-cookie").empty());
  }
  Reply settings = Send(Port(), "GET", "/api/v1/settings", "", "");
  ASSERT_EQ(settings.status, 200);
  // A missing key would read as null, which is not equal to false, so the flag has to be present.
  EXPECT_EQ(json::parse(settings.body)["items"]["features"]["oauth_google"], false) << settings.body;
}

}  // namespace
}  // namespace korvo::e2e
