// Registration through the running server, with mail to the test mail
// server and Google's endpoints stood in for (tests/fakes/google_oauth.py):
// spellings that the table's collation folds onto an address no longer lock
// its owner out, an unconfirmed registration is replaced a minute apart at
// the earliest, overlapping registrations and Google sign-ins of one address
// never fail with 500, and client errors are 4xx without the address ever
// reaching the log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "../support/overlapping.hpp"
#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

// The Google takeover test compares the stored email with exactly this spelling, while every other
// query finds the row through the collation, so each entry of kSquats has to fold onto it.
constexpr const char* kOwner = "victim@squat.test";
constexpr const char* kOwnerPassword = "Owner1Password";
constexpr const char* kSquatterPassword = "Squat1Password";
// The server gets this value as APP_BASE_URL. The link pattern in verificationToken and the
// redirect expected after a Google sign-in are built from it too, so all three change together.
constexpr const char* kBaseURL = "http://front.test";

// Spellings of kOwner that the table's collation folds onto it: an accent,
// a zero-width space, full-width letters.
const std::vector<std::string> kSquats = {"v\u00edctim@squat.test", "victim\u200b@squat.test",
                                          "\uff56\uff49\uff43\uff54\uff49\uff4d@squat.test"};

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead of
// ending the test with a parse error.
json bodyOf(const Reply& reply) { return json::parse(reply.body, nullptr, false); }
std::string errorOf(const Reply& reply) { return bodyOf(reply).value("error", ""); }

// The password goes in twice so that the confirmation matches. Tests vary the first name to tell
// afterwards which registration the server stored.
json registration(const std::string& email, const std::string& password, const std::string& first = "Owen") {
  return {{"email", email},      {"password", password}, {"confirm_password", password},
          {"first_name", first}, {"last_name", "Doe"},   {"lang", "en"}};
}

// The body as a URL-encoded form, every byte escaped, so that bytes that
// are not UTF-8 reach the server as they are.
std::string formOf(const std::map<std::string, std::string>& fields) {
  // Only the values are escaped; the keys are plain field names. Going through unsigned char makes
  // each byte a number from 0 to 255 and so exactly two digits: '@' becomes %40 and the byte 0xE9
  // becomes %E9.
  std::string form;
  for (const auto& [key, value] : fields) {
    std::string escaped;
    for (unsigned char ch : value) escaped += fmt::format("%{:02X}", ch);
    form += (form.empty() ? "" : "&") + key + "=" + escaped;
  }
  return form;
}

using test::Overlapping;

// The tests share one server and one customers table, so each clears the addresses it uses before
// it starts. Env() dereferences google_, which only Prepare() creates, so Prepare() has to run
// first.
class Registration : public DatabaseSuite<Registration> {
 public:
  // Languages en and pl without translations, so messages are their keys.
  static bool Prepare() {
    // An early false leaves google_ null, which the reset() in TearDownTestSuite accepts.
    if (!NoTranslations() || !Languages()) return false;
    google_ = std::make_unique<FakeGoogle>();
    return google_->Ready();
  }
  static std::vector<std::string> Env() {
    // One client registers far more than a client's mail budget allows.
    return SignInEnv("registration-e2e") + MailEnv() + NoMailBudgets() +
           std::vector<std::string>{std::string("APP_BASE_URL=") + kBaseURL} + google_->Env();
  }
  static void TearDownTestSuite() {
    DatabaseSuite::TearDownTestSuite();
    google_.reset();
  }

 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. Without the mail server no
    // verification token could be read, so a missing setting is reported here and not as a
    // puzzling empty token later.
    DatabaseSuite::SetUp();
    ASSERT_FALSE(MailEnv().empty()) << "KORVO_TEST_SMTP_PORT and KORVO_TEST_SMTP_DIR must name the test mail server";
  }

  static Reply post(std::string_view path, const json& body) {
    return Send(Port(), "POST", "/api/v1/public/auth" + std::string(path), body.dump(),
                "Content-Type: application/json\r\n");
  }
  // The JSON library refuses to dump strings that are not valid UTF-8, so malformed addresses can
  // only be sent through this form variant.
  static Reply registerForm(const std::map<std::string, std::string>& fields) {
    return Send(Port(), "POST", "/api/v1/public/auth/register", formOf(fields),
                "Content-Type: application/x-www-form-urlencoded\r\n");
  }
  // Query and cookie carry the same state, so the callback can be requested directly, without the
  // redirect to Google that normally comes before it.
  static Reply googleCallback(const std::string& code) {
    return Send(Port(), "GET", "/api/v1/public/auth/google/callback?state=s1&code=" + code, "",
                "Cookie: oauth_state=s1\r\n");
  }
  // Every account that the collation takes for the address is gone.
  static void forget(const std::string& email) { Exec("DELETE FROM korvo_customers WHERE email = ?", {email}); }
  // The address's verification mail went out over a minute ago.
  static void aMinuteLater(const std::string& email) {
    // Moving the expiry back makes the mail look 61 seconds older, just past the 60 that
    // Retry-After announces, so no test has to sleep. The WHERE clause folds spellings, so naming
    // the owner's address also ages a row stored under a squat.
    Exec(
        "UPDATE korvo_customers SET email_verification_expires = email_verification_expires - INTERVAL 61 SECOND "
        "WHERE email = ?",
        {email});
  }
  // The token of the newest verification mail to the address.
  static std::string verificationToken(const std::string& email) {
    // Without a mail or a matching link the result is "", which is why callers check for a size of
    // 64 first. The match refers into the mail's text, so the token is copied out while that text
    // is still alive.
    auto mail = MailTo(email);
    std::smatch m;
    static const std::regex link(std::string(kBaseURL) + "/[a-z]{2}/verify-email\\?token=([0-9a-f]{64})");
    return mail && std::regex_search(*mail, m, link) ? m[1].str() : "";
  }
  // The stored columns of the one account that the collation takes for the address.
  static std::vector<std::string> account(const std::string& email) {
    // Callers rely on this column order: index 2 is the first name, and the Google test compares
    // the whole row. No row gives an empty vector.
    auto row = db_->First(
        "SELECT email, provider, first_name, lang, password, email_verified FROM korvo_customers "
        "WHERE email = ?",
        {email});
    if (!row) return {};
    std::vector<std::string> cells;
    for (size_t i = 0; i < row->Size(); ++i) cells.push_back(row->Text(i));
    return cells;
  }
  // COUNT(*) yields a row even when nothing matches, so the result is read without a check.
  static std::uint64_t accounts(const std::string& email) {
    return db_->First("SELECT COUNT(*) FROM korvo_customers WHERE email = ?", {email})->Uint(0);
  }

  static inline std::unique_ptr<FakeGoogle> google_;
};

// Each spelling plays the same story: the squat registers first, the owner is held back for the
// minute, then replaces the unconfirmed row and confirms it. In the end one account exists and
// only the owner's password opens it.
TEST_F(Registration, ASquatNoLongerLocksTheOwnerOut) {
  for (const std::string& squat : kSquats) {
    SCOPED_TRACE(squat);
    // This also removes the confirmed account left by the previous spelling, which would otherwise
    // turn the next registration into a 409.
    forget(kOwner);
    ASSERT_EQ(post("/register", registration(squat, kSquatterPassword, "Eve")).status, 201);
    // The spacing of verification mails holds for every spelling of the address.
    Reply soon = post("/register", registration(kOwner, kOwnerPassword));
    EXPECT_EQ(soon.status, 429) << soon.body;
    EXPECT_EQ(errorOf(soon), "error.err_registration_too_soon");
    EXPECT_EQ(soon.Header("retry-after"), "60");

    aMinuteLater(kOwner);
    Reply registered = post("/register", registration(kOwner, kOwnerPassword));
    ASSERT_EQ(registered.status, 201) << registered.body << server_->Proc().Stderr();
    std::string token = verificationToken(kOwner);
    ASSERT_EQ(token.size(), 64u) << "the verification mail goes to the owner's spelling";
    ASSERT_EQ(post("/complete-registration", {{"token", token}}).status, 201);
    EXPECT_EQ(post("/login", {{"email", kOwner}, {"password", kOwnerPassword}}).status, 200);
    // The squat's spelling still finds the row, but the row now holds the owner's password, hence
    // 401.
    EXPECT_EQ(post("/login", {{"email", squat}, {"password", kSquatterPassword}}).status, 401);
    EXPECT_EQ(accounts(kOwner), 1u);

    // The count is taken before the request and then waited on, since the mail may arrive after
    // the answer. The equality afterwards also catches a second mail.
    int resets = MailsWith("reset-password?token=");
    EXPECT_EQ(post("/forgot-password", {{"email", kOwner}}).status, 200);
    Eventually([&] { return MailsWith("reset-password?token=") != resets; }, 10s);
    EXPECT_EQ(MailsWith("reset-password?token="), resets + 1) << "forgot-password reaches the owner";
  }
}

// Unlike a new registration, the Google sign-in does not have to wait out the minute: it follows
// the squat's registration directly and must succeed.
TEST_F(Registration, GoogleSignInTakesASquatOverWithTheProfilesChoices) {
  for (const std::string& squat : kSquats) {
    SCOPED_TRACE(squat);
    forget(kOwner);
    ASSERT_EQ(post("/register", registration(squat, kSquatterPassword, "Eve")).status, 201);

    Reply signedIn = googleCallback("squat-victim");
    ASSERT_EQ(signedIn.status, 303) << signedIn.body << server_->Proc().Stderr();
    EXPECT_EQ(signedIn.Header("location"), std::string(kBaseURL) + "/pl") << "the profile's locale pl-PL";
    // The row has to change as a whole: Google's spelling and name, the language from the profile,
    // a verified address and an empty password. The empty password is what makes the squatter's
    // login fail below.
    EXPECT_EQ(account(kOwner), (std::vector<std::string>{kOwner, "google", "Gia", "pl", "", "1"}));
    EXPECT_EQ(accounts(kOwner), 1u);
    EXPECT_EQ(post("/login", {{"email", squat}, {"password", kSquatterPassword}}).status, 401);
    EXPECT_EQ(googleCallback("squat-victim").status, 303) << "and again, by its Google id";
  }
}

TEST_F(Registration, ReRegistrationOfAnUnconfirmedAddress) {
  const std::string email = "again@squat.test";
  forget(email);
  ASSERT_EQ(post("/register", registration(email, kOwnerPassword, "First")).status, 201);
  std::string first = verificationToken(email);
  ASSERT_EQ(first.size(), 64u);
  // Counting starts only after the first token was read, so the first mail is already included.
  // The line end in the search text keeps longer addresses from matching.
  int mails = MailsWith("To: " + email + "\r\n");

  Reply soon = post("/register", registration(email, kOwnerPassword, "Second"));
  EXPECT_EQ(soon.status, 429) << soon.body;
  EXPECT_EQ(soon.Header("retry-after"), "60");
  EXPECT_EQ(MailsWith("To: " + email + "\r\n"), mails) << "no mail within the minute";

  aMinuteLater(email);
  ASSERT_EQ(post("/register", registration(email, kOwnerPassword, "Third")).status, 201);
  // The newest mail must have arrived before the token is read, or verificationToken could return
  // the first one again.
  Eventually([&] { return MailsWith("To: " + email + "\r\n") != mails; }, 10s);
  std::string second = verificationToken(email);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(second, first);
  // Replacing the registration invalidates the link mailed for the earlier one, even though that
  // link was never used.
  Reply old = post("/complete-registration", {{"token", first}});
  EXPECT_EQ(old.status, 400) << old.body;
  EXPECT_EQ(errorOf(old), "error.err_invalid_verification_token");
  Reply completed = post("/complete-registration", {{"token", second}});
  ASSERT_EQ(completed.status, 201) << completed.body;
  EXPECT_EQ(bodyOf(completed)["user"]["first_name"], "Third");
  EXPECT_EQ(post("/register", registration(email, kOwnerPassword, "Fourth")).status, 409) << "confirmed now";
}

// Each round ages the mail once, which opens the way for a single replacement. The request that
// takes it renews the time of the mail, so the other five must get 429.
TEST_F(Registration, OfOverlappingReRegistrationsOneWins) {
  const std::string email = "overlap@squat.test";
  forget(email);
  // The loop needs an unconfirmed row from the start, because aMinuteLater only updates an
  // existing one.
  ASSERT_EQ(post("/register", registration(email, kOwnerPassword, "Racer")).status, 201);
  int rounds = 0;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++rounds) {
    SCOPED_TRACE(rounds);
    aMinuteLater(email);
    std::vector<int> statuses = Overlapping(6, [&](int i) {
      return post("/register", registration(email, kOwnerPassword, "Racer" + std::to_string(i))).status;
    });
    ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
    ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
    // A status sits at the index its request was given, so the position of the 201 names the
    // winner: {429, 429, 201, 429, 429, 429} means "Racer2".
    std::string winner = "Racer" + std::to_string(std::find(statuses.begin(), statuses.end(), 201) - statuses.begin());
    ASSERT_EQ(account(email).at(2), winner) << "the stored registration is the one that was answered 201";
  }
  // A lower bound on the rounds keeps a very slow run from passing with hardly any overlap tried.
  EXPECT_GT(rounds, 3);
}

TEST_F(Registration, RegistrationsRacingGoogleSignInNeverFail) {
  const std::string email = "race@squat.test";
  // Which request wins is open, so each kind has a set of acceptable answers; a 500 is in neither.
  const std::set<int> registrationAnswers = {201, 409, 429}, googleAnswers = {303, 409};
  int rounds = 0;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++rounds) {
    SCOPED_TRACE(rounds);
    // Deleting the account each round makes all three requests compete to create it, instead of
    // finding a row from the round before.
    forget(email);
    // Two registrations, one in another spelling, and a first Google sign-in.
    std::vector<int> statuses = Overlapping(3, [&](int i) {
      if (i == 2) return googleCallback("race").status;
      return post("/register", registration(i == 0 ? email : "RACE@squat.test", kOwnerPassword)).status;
    });
    ASSERT_TRUE(registrationAnswers.contains(statuses[0]) && registrationAnswers.contains(statuses[1]))
        << statuses[0] << " " << statuses[1];
    ASSERT_TRUE(googleAnswers.contains(statuses[2])) << statuses[2];
    // No 201 at all is fine too, as the Google sign-in may come first. Whatever the order, exactly
    // one row must remain.
    ASSERT_LE(std::count(statuses.begin(), statuses.end(), 201), 1);
    ASSERT_EQ(accounts(email), 1u);
  }
  EXPECT_GT(rounds, 3);
  EXPECT_EQ(server_->Proc().Stdout().find("race@"), std::string::npos);
  EXPECT_EQ(server_->Proc().Stdout().find("RACE@"), std::string::npos);
}

// Each address carries a marker that the log must never show.
TEST_F(Registration, ClientErrorsAreAnsweredAndNoAddressIsLogged) {
  // Rows left by an earlier run would upset the count of one at the end.
  Exec("DELETE FROM korvo_customers WHERE email LIKE 'sixmarker%'");
  InsertAccount("sixmarker-taken@squat.test", kOwnerPassword);
  const std::string domain = "@squat.test";
  struct Case {
    std::string name, email, lang;
    int status;
    std::string error;
  };
  // The long addresses subtract the 9 characters of "sixmarker" and the 11 of the domain: 256 - 9
  // - 11 leaves 236 letters, so the whole address has 256 characters. Cases that expect 409 fold
  // onto the account inserted above.
  const Case cases[] = {
      {"256 characters", "sixmarker" + std::string(256 - 9 - domain.size(), 'a') + domain, "en", 400,
       "error.err_invalid_email"},
      {"1000 characters", "sixmarker" + std::string(1000 - 9 - domain.size(), 'a') + domain, "en", 400,
       "error.err_invalid_email"},
      {"Latin-1, not UTF-8", "sixmarker-caf\xe9" + domain, "en", 400, "error.err_invalid_email"},
      {"a stray byte", "sixmarker-\xff" + domain, "en", 400, "error.err_invalid_email"},
      {"an encoded surrogate", "sixmarker-\xed\xa0\x80" + domain, "en", 400, "error.err_invalid_email"},
      {"a collation duplicate", "sixmarker-t\u00e1ken" + domain, "en", 409, "error.err_email_exists"},
      {"the address itself", "SIXMARKER-taken" + domain, "en", 409, "error.err_email_exists"},
      {"a language with a line break", "sixmarker-lang" + domain, "e\r\nn", 400, "error.err_invalid_language"},
      {"an unknown language", "sixmarker-lang" + domain, "xx", 400, "error.err_invalid_language"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = registerForm({{"email", c.email},
                                {"password", kOwnerPassword},
                                {"confirm_password", kOwnerPassword},
                                {"first_name", "Six"},
                                {"last_name", "Marker"},
                                {"lang", c.lang}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // The one row is the account inserted at the start, so none of the refused requests stored
  // anything.
  EXPECT_EQ(db_->First("SELECT COUNT(*) FROM korvo_customers WHERE email LIKE 'sixmarker%'")->Uint(0), 1u);
  // Waiting for a logged refusal comes first, because a search through a log that is still empty
  // would find no marker and prove nothing.
  ASSERT_TRUE(server_->Proc().WaitForStderr("Register error: ", 5s)) << "the refusals are logged";
  std::string log = server_->Proc().Stdout() + server_->Proc().Stderr();
  // The search is case-sensitive, so both spellings of the marker are listed; the domain catches
  // an address that was logged only in part.
  for (const char* marker : {"sixmarker", "SIXMARKER", "squat.test"}) {
    EXPECT_EQ(log.find(marker), std::string::npos) << marker << " in:\n" << log;
  }
}

}  // namespace
}  // namespace korvo::e2e
