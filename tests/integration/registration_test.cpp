// Registration against the real korvo_customers table and its collation
// (utf8mb4_unicode_ci), with e-mail switched off: spellings that the unique
// index takes for one address, the replacement of an unconfirmed
// registration, the language a registration may choose, the addresses it
// refuses, and the sweep of expired registrations. The service runs on a
// clock the tests move; rows are set and read with plain SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "service/authService/auth.hpp"
#include "utils/bcrypt/bcrypt.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::authService {
namespace {

using namespace responseErrors;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::seconds;

constexpr const char* kOwner = "victim@squat.test";
// The two passwords differ so that a bcrypt check on the stored hash tells whose registration the
// row holds.
constexpr const char* kOwnerPassword = "Owner1Password";
constexpr const char* kSquatterPassword = "Squat1Password";

// Spellings of kOwner that the table's collation folds onto it: an accent,
// a zero-width space, full-width letters, ASCII upper case.
const std::vector<std::string> kSpellings = {"v\u00edctim@squat.test", "victim\u200b@squat.test",
                                             "\uff56\uff49\uff43\uff54\uff49\uff4d@squat.test", "VICTIM@squat.test"};

// One password fills both password fields, so a refusal in these tests cannot come from a mismatch
// between them.
model::RegisterRequest request(const std::string& email, const std::string& password, const std::string& first,
                               const std::string& lang = "") {
  // The values are matched to fields by position and nearly all are strings, so a reordered field
  // in the model would still compile and put them in the wrong places.
  return {"", email, password, password, first, "Doe", lang};
}

// The columns a registration writes, of the one account the collation takes
// for kOwner.
struct Row {
  // The strings stand in the column order of the SELECT in owner(), which fills them by index.
  // password is the stored bcrypt hash and digest is the email_verification_token column, which
  // holds hashToken() of a token, not the token itself.
  std::string email, password, firstName, lang, digest;
  bool verified = false;
};

// GoogleTest builds a new fixture object for each test, so cfg and offset_ start afresh, while the
// tables are shared and must be emptied in SetUp.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testdb::DB(), nullptr) << testdb::kNoServer;
    exec("DELETE FROM korvo_customers");
    // The seeds serve the language test: en is what a registration without a choice gets, pl can
    // be chosen, and de exists in the table but must be refused.
    ASSERT_TRUE(testdb::SeedLocalization(*testdb::DB(), {{1, "en", true}, {2, "pl"}, {3, "de", false, false}}, {}));
  }

  // The service on a clock that stands offset_ from the system's.
  AuthService service() {
    // The clock captures this and reads offset_ at each call, so a service that already exists
    // sees later moves. It must not outlive the fixture.
    return AuthService(
        cfg, emailService::EmailService(cfg.Email, nullptr, testdb::Langs()), testdb::Accounts(), testdb::Langs(),
        [this] { return Clock::now() + offset_; }, support::Families());
  }

  // ASSERT needs a function returning void, and it leaves only exec: after a failed statement the
  // test is marked failed but its body runs on.
  static void exec(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto done = testdb::Exec(*testdb::DB(), sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }

  // Returns a value, so it can only use EXPECT: a failed query is recorded as a failure and then
  // counts as 0.
  static std::uint64_t count(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto row = testdb::DB()->First(sql, params);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Uint(0) : 0;
  }
  static std::uint64_t customers() { return count("SELECT COUNT(*) FROM korvo_customers"); }

  static std::optional<Row> owner() {
    auto row = testdb::DB()->First(
        "SELECT email, password, first_name, lang, email_verification_token, email_verified FROM korvo_customers "
        "WHERE email = ?",
        {std::string(kOwner)});
    // A failed query and a missing row both give nullopt, with no failure recorded here. Tests
    // that dereference the result at once do so after a registration has succeeded.
    if (!row) return std::nullopt;
    return Row{row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Bool(5)};
  }

  // Writes the row directly, past the service. The password is no real hash, so the account can
  // only occupy its address.
  static void insertConfirmed(const std::string& email) {
    exec(
        "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified) "
        "VALUES (?, 'hash', 'Ann', 'Lee', 1, 1)",
        {email});
  }

  config::Config cfg = [] {
    config::Config c;
    c.Auth.JWTSecret = "registration-secret";
    c.Email.Enabled = false;
    return c;
  }();
  // Added to the system clock, which keeps running beneath it. The database's own NOW() does not
  // follow it.
  Clock::duration offset_{};
};

// The ASSERT comes first because error() may only be read from a failed result. It leaves this
// helper, not the calling test.
void expectError(const Result<>& got, const Error& want) {
  ASSERT_FALSE(got) << "wanted " << want.Message();
  EXPECT_TRUE(Is(got.error(), want)) << got.error().Message();
}

TEST_F(RegistrationTest, SpellingsOfAConfirmedAddressAreTaken) {
  insertConfirmed(kOwner);
  AuthService auth = service();
  for (const std::string& email : kSpellings) {
    SCOPED_TRACE(email);
    expectError(auth.Register(request(email, kSquatterPassword, "Eve")), ErrEmailExists);
  }
  // No spelling may have slipped in as a second row beside the confirmed one.
  EXPECT_EQ(customers(), 1u);
}

TEST_F(RegistrationTest, TheOwnersRegistrationReplacesASquat) {
  AuthService auth = service();
  for (const std::string& squat : kSpellings) {
    SCOPED_TRACE(squat);
    exec("DELETE FROM korvo_customers");
    ASSERT_TRUE(auth.Register(request(squat, kSquatterPassword, "Eve", "en")));
    // The squatter's mailed token, as a known one.
    exec("UPDATE korvo_customers SET email_verification_token = ?", {hashToken("squatter-token")});
    // Without this step the owner's attempt would fall within the spacing and be refused with
    // ErrRegistrationTooSoon. The offset adds up over the rounds, which does no harm as the table
    // is emptied in each.
    offset_ += kRegistrationSpacing;

    auto registered = auth.Register(request(kOwner, kOwnerPassword, "Owen", "pl"));
    ASSERT_TRUE(registered) << registered.error().Message();
    EXPECT_EQ(customers(), 1u);
    auto row = owner();
    ASSERT_TRUE(row) << "the address takes the owner's spelling";
    EXPECT_EQ(row->firstName, "Owen");
    EXPECT_EQ(row->lang, "pl");
    EXPECT_FALSE(row->verified);
    // bcrypt salts its hashes, so the stored value can only be verified against the password, not
    // compared with a second hash of it.
    EXPECT_EQ(bcrypt::Verify(row->password, kOwnerPassword), true);
    EXPECT_NE(row->digest, hashToken("squatter-token"));
    auto completed = auth.CompleteRegistration({"squatter-token"});
    ASSERT_FALSE(completed) << "the squatter's token is void";
    EXPECT_TRUE(Is(completed.error(), ErrInvalidVerificationToken)) << completed.error().Message();
  }
}

TEST_F(RegistrationTest, ReplacementsAreAMinuteApart) {
  AuthService auth = service();
  ASSERT_TRUE(auth.Register(request(kOwner, kOwnerPassword, "First")));
  std::string firstDigest = owner()->digest;

  // Two seconds short of the spacing leaves room for the real time the test itself takes; a
  // smaller margin could let a slow run pass the limit.
  offset_ += kRegistrationSpacing - seconds(2);
  expectError(auth.Register(request(kOwner, kOwnerPassword, "Second")), ErrRegistrationTooSoon);
  EXPECT_EQ(owner()->firstName, "First");
  // A refused attempt leaves the digest alone, so the token of the first registration stays the
  // current one.
  EXPECT_EQ(owner()->digest, firstDigest);

  // The offset is now exactly one spacing past the first registration but only two seconds past
  // the refused one. Success here shows that a refused attempt does not restart the wait.
  offset_ += seconds(2);
  ASSERT_TRUE(auth.Register(request(kOwner, kOwnerPassword, "Third")));
  EXPECT_EQ(owner()->firstName, "Third");
  EXPECT_NE(owner()->digest, firstDigest);

  // Once confirmed the address is taken for good.
  exec("UPDATE korvo_customers SET email_verified = 1");
  // Moves well past the spacing, so that the refusal can only come from the confirmed address.
  offset_ += hours(1);
  expectError(auth.Register(request(kOwner, kOwnerPassword, "Fourth")), ErrEmailExists);
  // A blocked registration is left to whoever blocked it.
  exec("UPDATE korvo_customers SET email_verified = 0, is_active = 0");
  expectError(auth.Register(request(kOwner, kOwnerPassword, "Fifth")), ErrEmailExists);
  EXPECT_EQ(owner()->firstName, "Third");
}

TEST_F(RegistrationTest, TheLanguageIsOneOfTheServers) {
  struct Case {
    std::string lang;
    std::optional<std::string> stored;  // nothing: ErrInvalidLanguage
  };
  // The stored code is the server's own spelling: PL is kept as pl. A longer tag is not cut down
  // to a known code, so pl-PL is refused although pl is offered.
  const Case cases[] = {{"", "en"},
                        {"en", "en"},
                        {"pl", "pl"},
                        {"PL", "pl"},
                        {"de", std::nullopt},
                        {"xx", std::nullopt},
                        {"e\r\nn", std::nullopt},
                        {"pl-PL", std::nullopt},
                        {"p", std::nullopt},
                        {"/evil", std::nullopt}};
  AuthService auth = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    // Each case needs a free address; otherwise the row of the case before would bring in the
    // spacing rule.
    exec("DELETE FROM korvo_customers");
    auto got = auth.Register(request(kOwner, kOwnerPassword, "Owen", c.lang));
    if (!c.stored) {
      expectError(got, ErrInvalidLanguage);
      // The language is checked before anything is stored, so a refusal leaves no row.
      EXPECT_EQ(customers(), 0u);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(owner()->lang, *c.stored);
  }
}

TEST_F(RegistrationTest, AddressesThatNoMailServerTakesAreInvalid) {
  // A domain of four labels, 4 * 63 octets less 2 for "a@": 254 octets.
  const std::string label(63, 'd');
  // The sum is 2 for "a@", three labels of 63 with their dots (192) and a last label of 60: 254.
  // One more "d" makes that label 61, still a legal length, so only the total is then too long.
  const std::string longest = "a@" + label + "." + label + "." + label + "." + label.substr(0, 60);
  ASSERT_EQ(longest.size(), 254u);
  const std::string refused[] = {
      "ann(x)@example.com",
      "a@b@example.com",
      "ann@",
      "@example.com",
      "ann:x@example.com",
      longest + "d",
      "\u00e9" + longest.substr(1),  // 255 octets, 254 characters
      std::string(65, 'a') + "@squat.test",
      "caf\xe9@squat.test",        // Latin-1, not UTF-8
      "a\xed\xa0\x80@squat.test",  // an encoded surrogate
      "ann smith@squat.test",
  };
  AuthService auth = service();
  for (const std::string& email : refused) {
    SCOPED_TRACE(email);
    expectError(auth.Register(request(email, kOwnerPassword, "Owen")), ErrInvalidEmail);
  }
  EXPECT_EQ(customers(), 0u);
  // The counterparts that must pass: an address exactly at the limit, a space that is allowed once
  // the local part is quoted, and a non-ASCII local part with an address literal as its domain.
  for (const std::string& email : {longest, std::string("\"ann smith\"@squat.test"), std::string("zoë@[192.0.2.1]")}) {
    SCOPED_TRACE(email);
    auto registered = auth.Register(request(email, kOwnerPassword, "Owen"));
    EXPECT_TRUE(registered) << registered.error().Message();
  }
  EXPECT_EQ(customers(), 3u);
}

TEST_F(RegistrationTest, SweepRemovesOnlyExpiredRegistrations) {
  // Read once, so that all the fixtures' times are relative to the same instant.
  Time now = Clock::now();
  struct Fixture {
    const char* email;
    bool active, verified;
    const char* provider;
    std::optional<Time> expires;
    Time created;
    // What the expiry rules alone decide. expired-3 is true here but is marked deleted after the
    // insert, and the check below allows for that.
    bool removed;
  };
  // A row with an expiry is judged by it: pending is 24 hours old but has 30 seconds left and
  // stays. Without one the age decides: 25 hours is removed, 23 is kept. Confirmed and blocked
  // rows stay however old their expiry is.
  const Fixture fixtures[] = {
      {"expired-1@squat.test", true, false, "local", now - seconds(1), now - hours(25), true},
      {"expired-2@squat.test", true, false, "local", now - hours(3), now - hours(27), true},
      {"expired-3@squat.test", true, false, "local", now - hours(30), now - hours(54), true},
      {"no-expiry-old@squat.test", true, false, "local", std::nullopt, now - hours(25), true},
      {"pending@squat.test", true, false, "local", now + seconds(30), now - hours(24), false},
      {"no-expiry-new@squat.test", true, false, "local", std::nullopt, now - hours(23), false},
      {"confirmed@squat.test", true, true, "local", now - hours(3), now - hours(27), false},
      {"blocked@squat.test", false, false, "local", now - hours(3), now - hours(27), false},
      {"google@squat.test", true, true, "google", now - hours(3), now - hours(27), false},
  };
  for (const Fixture& f : fixtures) {
    exec(
        "INSERT INTO korvo_customers (email, password, is_active, email_verified, provider, "
        "email_verification_token, email_verification_expires, created_at) VALUES (?, 'hash', ?, ?, ?, 'digest', ?, ?)",
        {std::string(f.email), f.active, f.verified, std::string(f.provider),
         f.expires ? db::Param(*f.expires) : db::Param(nullptr), f.created});
  }
  exec("UPDATE korvo_customers SET deleted_at = NOW() WHERE email = 'expired-3@squat.test'");
  exec(
      "INSERT INTO korvo_customers (email, is_active, email_verified, email_verification_expires) "
      "VALUES ('deleted@squat.test', 1, 0, ?)",
      {now - hours(3)});
  exec("UPDATE korvo_customers SET deleted_at = NOW() WHERE email = 'deleted@squat.test'");

  // One statement deletes at most its limit; the sweep takes the rest.
  auto removed = service().SweepExpiredRegistrations(2);
  ASSERT_TRUE(removed) << removed.error().Message();
  // Three rows qualify: expired-1, expired-2 and no-expiry-old. The limit of 2 leaves one of them
  // for Sweep().
  EXPECT_EQ(*removed, 2u);
  service().Sweep();
  for (const Fixture& f : fixtures) {
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    bool deleted = std::string_view(f.email) == "expired-3@squat.test";
    EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_customers WHERE email = ?", {std::string(f.email)}),
              f.removed && !deleted ? 0u : 1u)
        << f.email << (deleted ? " is marked deleted, which only its owner undoes" : "");
  }
  // A further pass finds nothing, so Sweep() left no qualifying row behind.
  EXPECT_EQ(*service().SweepExpiredRegistrations(2), 0u);
}

// A value that a unique index or a column refuses is named in no error
// text, and so in no log line.
TEST_F(RegistrationTest, DatabaseErrorsQuoteNoValue) {
  // The repository is called directly because Register would refuse the malformed address below
  // with ErrInvalidEmail before it reached the table.
  accounts::AccountsRepo repo = testdb::Accounts();
  model::Customer first;
  first.Email = "quoted-value@squat.test";
  ASSERT_TRUE(repo.CreateCustomer(first));
  model::Customer second;
  // Differs from the first address only in case, which the column's collation ignores, so the
  // unique index refuses it.
  second.Email = "QUOTED-VALUE@squat.test";
  auto duplicate = repo.CreateCustomer(second);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(Is(duplicate.error(), db::ErrDuplicateKey)) << duplicate.error().Message();
  EXPECT_EQ(duplicate.error().Message().find("quoted-value"), std::string::npos) << duplicate.error().Message();
  EXPECT_NE(duplicate.error().Message().find("idx_korvo_customers_email"), std::string::npos)
      << "the key's name stays: " << duplicate.error().Message();

  model::Customer invalid;
  // The byte 0xff occurs in no valid UTF-8, so the column itself refuses the value and the error
  // is not a duplicate key.
  invalid.Email = "quoted\xff-value@squat.test";
  auto refused = repo.CreateCustomer(invalid);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), db::ErrDuplicateKey));
  // Searches for the plain ASCII part after the bad byte, which would show up however a message
  // wrote that byte.
  EXPECT_EQ(refused.error().Message().find("value@"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace korvo::authService
