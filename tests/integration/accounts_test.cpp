// The account repository and the account service against the real
// korvo_customers and korvo_refresh_tokens tables, with e-mail switched off.
// Fixture rows are written and read back with plain SQL, so the checks do
// not go through the code under test.
#include "accounts/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "service/authService/auth.hpp"
#include "utils/bcrypt/bcrypt.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::authService {
namespace {

using namespace responseErrors;
using accounts::AccountsRepo;
using accounts::CustomerKey;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The fixtures' default hash is made from this password. "password123", which differs from it only
// in the first letter's case, is refused by the password rule in RegisterRefusals, so the capital
// matters.
constexpr const char* kPassword = "Password123";
constexpr const char* kNewPassword = "NewSecret456";
// MatchesRegex has to match the whole string, so this accepts exactly 64 lower-case hex digits and
// nothing before or after them. Both raw refresh tokens and stored digests have this form, so a
// match alone does not tell one from the other.
constexpr const char* kHex64 = "[0-9a-f]{64}";

// A fixture account as stored; the password is the hash of kPassword unless
// another value is given.
struct Account {
  // Tests fill this struct with designated initializers, which C++ requires in declaration order;
  // moving a field breaks calls such as {.email, .provider, .password}.
  std::string email;
  bool active = true;
  bool verified = true;
  std::string provider = "local";
  // An empty string is not the same as no value here: "" is stored as it stands, while nullopt
  // makes insertAccount store the shared hash.
  std::optional<std::string> password = std::nullopt;
  std::string firstName = "Ann";
  std::string lastName = "Lee";
  std::string lang = "pl";
};

// The columns of a stored account that the tests look at.
struct Stored {
  // stored() fills these members by position, so their order has to match both its SELECT list and
  // its braced initializer.
  std::uint64_t id = 0;
  std::string password;
  std::string role;
  std::string provider;
  bool active = false;
  bool verified = false;
  std::optional<std::string> verificationToken;
  std::optional<Time> verificationExpires;
  std::optional<std::string> resetToken;
  std::optional<Time> resetExpires;
  std::optional<Time> lastResetRequest;
  std::optional<Time> lastLogin;
  std::string lang;
  std::string firstName;
  std::optional<Time> createdAt;
};

// The DATETIME(3) columns keep milliseconds: bounds taken around a call are
// widened by one millisecond either way.
bool within(const std::optional<Time>& t, Time low, Time high) {
  // A missing time fails the check. The margin matters because the column drops finer digits: a
  // call that starts at 10.1235 s and writes 10.1236 s may read back as 10.123 s, which is below
  // the lower bound itself but above the widened one, 10.1225 s.
  return t && *t >= low - std::chrono::milliseconds(1) && *t <= high + std::chrono::milliseconds(1);
}

// Keeps NULL apart from empty text. Tests that accept either as "cleared" fold the two together
// with value_or("").
std::optional<std::string> textOrNull(const db::Row& row, size_t col) {
  return row.Null(col) ? std::nullopt : std::optional(row.Text(col));
}

class AccountsTest : public ::testing::Test {
 protected:
  // bcrypt is slow by design, so the hash is made once for the whole suite instead of once per
  // fixture row. A failure here only leaves hash_ empty; SetUp then turns that into a failure of
  // each test.
  static void SetUpTestSuite() {
    (void)testdb::DB();
    auto hash = bcrypt::GenerateFromPassword(kPassword, bcrypt::kDefaultCost);
    if (hash) hash_ = *hash;
  }

  // Gives each test empty account and token tables and a fresh configuration. A failed ASSERT here
  // keeps the test body from running, so the bodies may use the database without checking it
  // again.
  void SetUp() override {
    ASSERT_NE(testdb::DB(), nullptr) << testdb::kNoServer;
    ASSERT_FALSE(hash_.empty());
    // Must come before the DELETEs: some tests drop korvo_refresh_tokens, and if one of them stops
    // halfway, the next test needs the table back before it can empty it.
    auto migrated = repo.MigrateRefreshTokens();
    ASSERT_TRUE(migrated) << migrated.error().Message();
    exec("DELETE FROM korvo_refresh_tokens");
    exec("DELETE FROM korvo_refresh_families");
    exec("DELETE FROM korvo_session_epochs");
    // DELETE does not restart the id counter, so tests use the ids that insertAccount returns and
    // do not count on the first account being 1.
    exec("DELETE FROM korvo_customers");
    // Registrations may choose these languages.
    ASSERT_TRUE(testdb::SeedLocalization(*testdb::DB(), {{1, "en", true}, {2, "pl"}}, {}));
    // These values come back in the assertions: 900 as ExpiresIn, and 3600 as the seconds between
    // a rotation and the new token's expiry.
    cfg.Auth.JWTSecret = "integration-secret";
    cfg.Auth.JWTExpiration = 900;
    cfg.Auth.RefreshExpiration = 3600;
    // The tests replay a rotated token at once, well inside these ten seconds. They expect the
    // replay to be refused while the token that replaced it goes on working.
    cfg.Auth.RefreshReuseInterval = seconds(10);
    cfg.Email.Enabled = false;
    cfg.App.BaseURL = "http://front.example";
  }

  // Builds a new service from the fixture's present configuration. A test that needs other
  // settings, such as RefreshExpiration = 0, has to change cfg before it calls this.
  AuthService service() const {
    return AuthService(cfg, emailService::EmailService(cfg.Email, nullptr, testdb::Langs()), testdb::Accounts(),
                       testdb::Langs(), clock::SystemNow, support::Families());
  }

  // ASSERT_TRUE returns only from this helper, not from the calling test. A failed statement marks
  // the test as failed, but its remaining lines still run.
  static void exec(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto done = testdb::Exec(*testdb::DB(), sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }

  // Without an id the column is given NULL, so the database numbers the row itself. On failure it
  // records the error and returns 0. The role is fixed to 'user', and the token and expiry columns
  // are left out, so tests add those with set().
  static std::uint64_t insertAccount(const Account& a, std::optional<std::uint64_t> id = std::nullopt) {
    auto done = testdb::DB()->Exec(
        "INSERT INTO korvo_customers (id, email, password, first_name, last_name, role, provider, is_active, "
        "email_verified, lang) VALUES (?, ?, ?, ?, ?, 'user', ?, ?, ?, ?)",
        {id ? db::Param(*id) : db::Param(nullptr), a.email, a.password.value_or(hash_), a.firstName, a.lastName,
         a.provider, a.active, a.verified, a.lang});
    EXPECT_TRUE(done) << done.error().Message();
    return done ? done->lastInsertId : 0;
  }

  // Sets one column of the account with this e-mail; the column is a name
  // written in the test, never an input.
  static void set(std::string_view email, std::string_view column, db::Param value) {
    // A placeholder can stand for a value but not for a column name, hence the concatenation. An
    // e-mail that matches no row changes nothing and raises no failure, so a misspelt address
    // shows up only in later checks.
    exec("UPDATE korvo_customers SET " + std::string(column) + " = ? WHERE email = ?", {value, std::string(email)});
  }

  // Reads the row whatever its deleted_at says, unlike the repository's lookups. A failed query
  // and a missing row both give nullopt, so a test should check the result before it relies on the
  // fields.
  static std::optional<Stored> stored(std::string_view email) {
    auto row = testdb::DB()->First(
        "SELECT id, password, role, provider, is_active, email_verified, email_verification_token, "
        "email_verification_expires, password_reset_token, password_reset_expires, last_password_reset_request, "
        "last_login_at, lang, first_name, created_at FROM korvo_customers WHERE email = ?",
        {std::string(email)});
    if (!row) return std::nullopt;
    return Stored{row->Uint(0),    row->Text(1),        row->Text(2),   row->Text(3),        row->Bool(4),
                  row->Bool(5),    textOrNull(*row, 6), row->TimeAt(7), textOrNull(*row, 8), row->TimeAt(9),
                  row->TimeAt(10), row->TimeAt(11),     row->Text(12),  row->Text(13),       row->TimeAt(14)};
  }

  // A failed query returns 0 but also records a failure, so a test that expects zero rows cannot
  // pass just because its SQL was wrong.
  static std::uint64_t count(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto rows = testdb::DB()->Query(sql, params);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? (*rows)[0].Uint(0) : 0;
  }
  // Counts rotated and revoked rows as well. Use it to see whether rows were written or removed,
  // and liveRefreshTokensOf to see whether they still count.
  static std::uint64_t refreshRowsOf(std::uint64_t customer) {
    return count("SELECT COUNT(*) FROM korvo_refresh_tokens WHERE customer_id = ?", {customer});
  }
  // Tokens that can still sign in: not rotated, in a live session.
  static std::uint64_t liveRefreshTokensOf(std::uint64_t customer) {
    // A session is live while it is not revoked and its epoch equals the customer's current one,
    // with 0 standing in when the customer has no epoch row. For example, a family of epoch 0
    // counts until a row with epoch 1 appears, and then stops counting without being touched
    // itself. Expiry is not looked at, so an expired token would still be counted.
    return count(
        "SELECT COUNT(*) FROM korvo_refresh_tokens t JOIN korvo_refresh_families f ON f.id = t.family_id "
        "WHERE t.customer_id = ? AND t.rotated_at IS NULL AND f.revoked_at IS NULL AND f.epoch = "
        "COALESCE((SELECT epoch FROM korvo_session_epochs WHERE customer_id = f.customer_id), 0)",
        {customer});
  }
  static std::uint64_t refreshRowsWithHash(const std::string& digest) {
    return count("SELECT COUNT(*) FROM korvo_refresh_tokens WHERE token_hash = ?", {digest});
  }
  static std::uint64_t customerRows() { return count("SELECT COUNT(*) FROM korvo_customers"); }

  // Static because SetUpTestSuite runs before any fixture object exists, and gtest builds a new
  // object for each test.
  static std::string hash_;
  config::Config cfg;
  AccountsRepo repo = testdb::Accounts();
};

std::string AccountsTest::hash_;

// The ASSERT guards the next line, since error() has no meaning on a success. It leaves only this
// helper, so the calling test continues. The two overloads serve calls that return a sign-in and
// calls that return no value.
void expectError(const Result<SignIn>& got, const Error& want, const std::string& what) {
  ASSERT_FALSE(got) << what;
  EXPECT_TRUE(Is(got.error(), want)) << what << ": " << got.error().Message();
}
void expectError(const Result<>& got, const Error& want, const std::string& what) {
  ASSERT_FALSE(got) << what;
  EXPECT_TRUE(Is(got.error(), want)) << what << ": " << got.error().Message();
}

// ---- storage rules ----------------------------------------------------------

TEST_F(AccountsTest, InsertTakesColumnDefaults) {
  // The object asks for an inactive account with no language, yet both the row and the object end
  // up active and "en". The create call therefore lets the column defaults win over these values
  // and writes the outcome back into the object, its new ID included.
  model::Customer c;
  c.Email = "new@example.com";
  c.IsActive = false;
  c.EmailVerified = false;
  c.Lang = "";
  Time before = Clock::now();
  auto created = repo.CreateCustomer(c);
  Time after = Clock::now();
  ASSERT_TRUE(created) << created.error().Message();

  EXPECT_NE(c.ID, 0u);
  EXPECT_TRUE(c.IsActive);
  EXPECT_FALSE(c.EmailVerified);
  EXPECT_EQ(c.Lang, "en");
  EXPECT_EQ(c.Role, "user");
  EXPECT_EQ(c.Provider, "local");

  auto row = stored("new@example.com");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, c.ID);
  EXPECT_TRUE(row->active);
  EXPECT_FALSE(row->verified);
  EXPECT_EQ(row->lang, "en");
  EXPECT_EQ(row->role, "user");
  EXPECT_EQ(row->provider, "local");
  // Checks that the database's clock and time zone agree with the test's own UTC clock, not merely
  // that some time was stored.
  EXPECT_TRUE(within(row->createdAt, before, after));

  auto byEmail = repo.FindCustomer(CustomerKey::Email, "new@example.com");
  ASSERT_TRUE(byEmail) << byEmail.error().Message();
  EXPECT_EQ(byEmail->ID, c.ID);
  EXPECT_TRUE(byEmail->IsActive);
  EXPECT_FALSE(byEmail->EmailVerified);
  EXPECT_EQ(byEmail->Lang, "en");

  model::Customer again;
  again.Email = "new@example.com";
  EXPECT_FALSE(repo.CreateCustomer(again)) << "the e-mail is unique";
}

// Deletion only sets deleted_at. The row stays and keeps its e-mail reserved, while lookups by
// e-mail, ID and token all behave as if it were gone.
TEST_F(AccountsTest, DeletedAccountIsInvisible) {
  std::uint64_t id = insertAccount({.email = "gone@example.com"});
  set("gone@example.com", "email_verification_token", hashToken("verify"));
  set("gone@example.com", "deleted_at", Clock::now());

  auto byEmail = repo.FindCustomer(CustomerKey::Email, "gone@example.com");
  ASSERT_FALSE(byEmail);
  EXPECT_TRUE(Is(byEmail.error(), db::ErrRecordNotFound)) << byEmail.error().Message();
  auto byID = repo.FindCustomerByID(id);
  ASSERT_FALSE(byID);
  EXPECT_TRUE(Is(byID.error(), db::ErrRecordNotFound)) << byID.error().Message();
  EXPECT_FALSE(repo.FindCustomer(CustomerKey::EmailVerificationToken, hashToken("verify")));

  model::Customer same;
  same.Email = "gone@example.com";
  EXPECT_FALSE(repo.CreateCustomer(same)) << "the unique index covers deleted rows";

  AuthService auth = service();
  auto user = auth.GetUserByID(id);
  ASSERT_FALSE(user);
  EXPECT_TRUE(Is(user.error(), ErrUserNotFound)) << user.error().Message();
  // The password is the right one here, so the refusal can only come from the deletion, and it is
  // the same error that an unknown address gets.
  expectError(auth.Login({"gone@example.com", kPassword}), ErrInvalidCredentials, "login");
  expectError(auth.CompleteRegistration({"verify"}), ErrInvalidVerificationToken, "completion");

  // Registration slips past the lookup and the insert refuses it: the
  // address is taken.
  auto registered = auth.Register({"", "gone@example.com", kPassword, kPassword, "A", "B", "en"});
  expectError(registered, ErrEmailExists, "registration");
  // customerRows() counts deleted rows too, so 1 means the refused registration added nothing.
  EXPECT_EQ(customerRows(), 1u);
}

TEST_F(AccountsTest, LookupsGiveTheLowestVisibleID) {
  // Inserted in the other order, so that insertion order cannot pass for id order.
  insertAccount({.email = "high@example.com"}, 20);
  // With ids 20, 10 and 15 inserted in that order, neither the first nor the last row inserted is
  // the expected answer. The lookup has to give 10, and once that account is deleted, 15.
  insertAccount({.email = "low@example.com"}, 10);
  insertAccount({.email = "middle@example.com"}, 15);
  for (const char* email : {"high@example.com", "low@example.com", "middle@example.com"}) {
    set(email, "password_reset_token", hashToken("shared"));
  }

  auto found = repo.FindCustomer(CustomerKey::PasswordResetToken, hashToken("shared"));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, 10u);

  set("low@example.com", "deleted_at", Clock::now());
  found = repo.FindCustomer(CustomerKey::PasswordResetToken, hashToken("shared"));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, 15u);
}

TEST_F(AccountsTest, GetUserByID) {
  std::uint64_t id = insertAccount({.email = "ann@example.com"});
  AuthService auth = service();
  auto user = auth.GetUserByID(id);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Email, "ann@example.com");
  EXPECT_EQ(user->FirstName, "Ann");
  EXPECT_EQ(user->Lang, "pl");

  // The table holds a single account, so an id 1000 above it cannot exist.
  auto missing = auth.GetUserByID(id + 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrUserNotFound)) << missing.error().Message();
}

// ---- the refresh-token table ------------------------------------------------

struct Schema {
  // name -> "data_type nullable precision"
  std::map<std::string, std::string> columns;
  // index name -> "unique columns"
  std::map<std::string, std::string> indexes;
  // Compares both maps whole, so an extra or missing column or index fails the test just as a
  // changed one does.
  bool operator==(const Schema&) const = default;
};

// gtest finds this function through the argument's namespace and uses it in failure messages, so
// it has to stay in the same namespace as Schema. Without it a mismatch would print as raw bytes.
void PrintTo(const Schema& s, std::ostream* os) {
  for (const auto& [name, type] : s.columns) *os << name << ": " << type << "; ";
  for (const auto& [name, index] : s.indexes) *os << name << ": " << index << "; ";
}

// Reads the table's real shape from information_schema, so the migration is judged by its result
// and not by the statements it ran.
Schema refreshSchema() {
  Schema s;
  auto columns = testdb::DB()->Query(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, DATETIME_PRECISION FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'korvo_refresh_tokens'");
  EXPECT_TRUE(columns) << columns.error().Message();
  // On a failed query the loop runs over an empty list. The schema then lacks its columns and the
  // comparison fails too, with no access to a missing value.
  for (const db::Row& r : columns.value_or(std::vector<db::Row>{})) {
    // The precision is NULL for types that have none. So expires_at becomes "datetime not null 3",
    // while token_hash becomes just "varchar not null".
    s.columns[r.Text(0)] =
        r.Text(1) + (r.Text(2) == "YES" ? " null" : " not null") + (r.Null(3) ? "" : " " + r.Text(3));
  }
  // One row per index, its columns joined in index order. NON_UNIQUE is 0 for a unique index, so
  // the primary key reads "unique id" and a plain index is only its column name.
  auto indexes = testdb::DB()->Query(
      "SELECT INDEX_NAME, MIN(NON_UNIQUE), GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) "
      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'korvo_refresh_tokens' "
      "GROUP BY INDEX_NAME");
  EXPECT_TRUE(indexes) << indexes.error().Message();
  for (const db::Row& r : indexes.value_or(std::vector<db::Row>{})) {
    s.indexes[r.Text(0)] = (r.Uint(1) == 0 ? "unique " : "") + r.Text(2);
  }
  return s;
}

// DATA_TYPE holds neither the length nor the sign, so a changed VARCHAR length or a lost UNSIGNED
// would not be noticed by this comparison. A new column or index in the migration has to be added
// here as well.
const Schema kRefreshSchema{
    {{"id", "bigint not null"},
     {"customer_id", "bigint not null"},
     {"token_hash", "varchar not null"},
     {"expires_at", "datetime not null 3"},
     {"created_at", "datetime null 3"},
     {"family_id", "bigint not null"},
     {"rotated_at", "datetime null 3"}},
    {{"PRIMARY", "unique id"},
     {"idx_korvo_refresh_tokens_token_hash", "unique token_hash"},
     {"idx_korvo_refresh_tokens_customer_id", "customer_id"},
     {"idx_korvo_refresh_tokens_family_id", "family_id"},
     {"idx_korvo_refresh_tokens_expires_at", "expires_at"}},
};

// Two migrations in a row each leave the table as it should be.
void expectMigratedTwice() {
  // The second run starts from the first one's result, which shows that migrating a table already
  // up to date neither fails nor adds a second copy of an index.
  for (const char* run : {"a first run", "a second run"}) {
    auto migrated = testdb::Accounts().MigrateRefreshTokens();
    ASSERT_TRUE(migrated) << run << ": " << migrated.error().Message();
    EXPECT_EQ(refreshSchema(), kRefreshSchema) << run;
  }
}

TEST_F(AccountsTest, MigrateCreatesTheTable) {
  // SetUp has just created the table, so it has to be dropped for the migration to start from
  // nothing.
  exec("DROP TABLE korvo_refresh_tokens");
  expectMigratedTwice();
}

TEST_F(AccountsTest, MigrateUpgradesAnOlderTable) {
  exec("DROP TABLE korvo_refresh_tokens");
  // This form lacks created_at, family_id, rotated_at and the secondary indexes, and its
  // expires_at has no milliseconds. The migration has to add the missing parts and widen the
  // column without losing the row inserted below.
  exec(
      "CREATE TABLE korvo_refresh_tokens (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "customer_id BIGINT UNSIGNED NOT NULL, token_hash VARCHAR(64) NOT NULL, expires_at DATETIME(0) NOT NULL)");
  exec("INSERT INTO korvo_refresh_tokens (customer_id, token_hash, expires_at) VALUES (5, ?, '2030-01-02 03:04:05')",
       {hashToken("old")});

  expectMigratedTwice();

  auto kept = repo.FindRefreshToken(hashToken("old"));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->token.CustomerID, 5u);
  // The time must survive the change from DATETIME(0) to DATETIME(3) exactly. created_at stays
  // empty because the old row never recorded it.
  EXPECT_EQ(kept->token.ExpiresAt, testdb::UtcTime(2030, 1, 2, 3, 4, 5));
  EXPECT_FALSE(kept->token.CreatedAt);
  EXPECT_FALSE(kept->sessionLive) << "a token from before sessions belongs to none";
}

TEST_F(AccountsTest, TokenHashIsUnique) {
  // Customer 1 has no row in korvo_customers, which SetUp emptied. Families and tokens can be
  // stored all the same, so this test needs no account.
  auto family = repo.CreateRefreshFamily(1, 0);
  ASSERT_TRUE(family) << family.error().Message();
  model::RefreshToken first{0, 1, hashToken("same"), Clock::now() + hours(1), std::nullopt, *family};
  ASSERT_EQ(repo.CreateRefreshToken(first), true);
  model::RefreshToken second{0, 1, hashToken("same"), Clock::now() + hours(1), std::nullopt, *family};
  EXPECT_FALSE(repo.CreateRefreshToken(second));
  EXPECT_EQ(refreshRowsWithHash(hashToken("same")), 1u);
}

// ---- login ------------------------------------------------------------------

TEST_F(AccountsTest, LoginChecksStateBeforePassword) {
  // Each address has one state that matters, except "dormant", which is both inactive and
  // unverified and so shows which of the two is reported first.
  insertAccount({.email = "ok@example.com"});
  insertAccount({.email = "unverified@example.com", .verified = false});
  insertAccount({.email = "inactive@example.com", .active = false});
  insertAccount({.email = "dormant@example.com", .active = false, .verified = false});
  insertAccount({.email = "google@example.com", .provider = "google", .password = ""});
  insertAccount({.email = "plain@example.com", .password = kPassword});

  struct Case {
    std::string email;
    std::string password;
    Error err;
  };
  // The wrong-password rows fix the order of the checks: an unverified or inactive account gets
  // its state error even with "Password124", so the state is decided before the password. For
  // "dormant" the inactive error wins over the unverified one.
  const Case cases[] = {
      {"nobody@example.com", kPassword, ErrInvalidCredentials},
      {"ok@example.com", "Password124", ErrInvalidCredentials},
      {"unverified@example.com", "Password124", ErrEmailNotVerified},
      {"unverified@example.com", kPassword, ErrEmailNotVerified},
      {"inactive@example.com", "Password124", ErrUserInactive},
      {"dormant@example.com", kPassword, ErrUserInactive},
      {"google@example.com", "x", ErrInvalidCredentials},
      {"google@example.com", kPassword, ErrInvalidCredentials},
      // A stored value that is not a hash never matches, not even itself.
      {"plain@example.com", kPassword, ErrInvalidCredentials},
  };
  AuthService auth = service();
  for (const Case& c : cases) {
    expectError(auth.Login({c.email, c.password}), c.err, c.email + " / " + c.password);
  }
  // A refused login must leave no trace, neither a login time nor a refresh token.
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_customers WHERE last_login_at IS NOT NULL"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_refresh_tokens"), 0u);
}

TEST_F(AccountsTest, LoginSignsIn) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  AuthService auth = service();

  // The times taken just before and after the call bound the stored last_login_at, so no fixed
  // clock is needed.
  Time before = Clock::now();
  auto got = auth.Login({"ok@example.com", kPassword});
  Time after = Clock::now();
  ASSERT_TRUE(got) << got.error().Message();

  const model::AuthResponse& r = got->Response;
  EXPECT_EQ(r.TokenType, "Bearer");
  EXPECT_EQ(r.ExpiresIn, 900);
  EXPECT_EQ(r.User.UserID, id);
  EXPECT_EQ(r.User.Email, "ok@example.com");
  EXPECT_EQ(r.User.Username, "");
  EXPECT_EQ(r.User.Role, "user");
  EXPECT_EQ(r.User.FirstName, "Ann");
  EXPECT_EQ(r.User.LastName, "Lee");
  EXPECT_EQ(r.User.Lang, "pl");

  auto claims = auth.ValidateToken(r.AccessToken);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, id);
  EXPECT_EQ(claims->Email, "ok@example.com");

  EXPECT_THAT(got->RefreshToken, MatchesRegex(kHex64));
  // The row is found by the digest of the returned token, which shows that the table holds the
  // hash and the caller the token itself.
  EXPECT_EQ(refreshRowsWithHash(hashToken(got->RefreshToken)), 1u);
  EXPECT_EQ(refreshRowsOf(id), 1u);

  auto row = stored("ok@example.com");
  ASSERT_TRUE(row);
  EXPECT_TRUE(within(row->lastLogin, before, after));
  EXPECT_EQ(row->password, hash_) << "login leaves the hash alone";
}

// ---- registration -----------------------------------------------------------

TEST_F(AccountsTest, RegisterRefusals) {
  insertAccount({.email = "ok@example.com"});
  // 3 + 77 = 80 characters, past bcrypt's limit of 72 bytes. The leading "Aa1" satisfies the
  // password rule, so the request gets as far as hashing and fails there.
  const std::string eighty = "Aa1" + std::string(77, 'x');
  struct Case {
    const char* name;
    model::RegisterRequest req;
    std::optional<Error> err;  // nothing: see prefix
    std::string prefix = "";
  };
  // Several requests break two rules at once, which fixes the order of the checks: a taken address
  // first, then differing passwords, then the password rule, and hashing last. A reordering in
  // Register changes which error these rows get.
  const Case cases[] = {
      {"existing address, passwords differ",
       {"", "ok@example.com", kPassword, "Other123456", "A", "B", ""},
       ErrEmailExists},
      {"existing address", {"", "ok@example.com", kPassword, kPassword, "A", "B", ""}, ErrEmailExists},
      {"passwords differ", {"", "new@example.com", kPassword, "password123", "A", "B", ""}, ErrPasswordsDoNotMatch},
      {"passwords differ and break the rule",
       {"", "new@example.com", "short", "other", "A", "B", ""},
       ErrPasswordsDoNotMatch},
      {"rule broken", {"", "new@example.com", "password123", "password123", "A", "B", ""}, ErrInvalidPassword},
      {"longer than bcrypt takes",
       {"", "new@example.com", eighty, eighty, "A", "B", ""},
       std::nullopt,
       "failed to hash password: "},
  };
  AuthService auth = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth.Register(c.req);
    ASSERT_FALSE(got);
    if (c.err) {
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
    } else {
      // This failure has no fixed error to compare with, and its text goes on with the cause, so
      // only the start of the message is checked.
      EXPECT_THAT(got.error().Message(), StartsWith(c.prefix));
    }
  }
  // Only the fixture account remains, so none of the refused requests stored a row.
  EXPECT_EQ(customerRows(), 1u);
}

TEST_F(AccountsTest, RegisterStoresAnUnconfirmedAccount) {
  AuthService auth = service();
  Time before = Clock::now();
  // The empty last field leaves the language open, and the row then gets "en", the one marked true
  // in SetUp's seed. The later registration with "pl" shows that a given language is kept.
  auto got = auth.Register({"ignored", "new@example.com", kNewPassword, kNewPassword, "Eva", "Nowak", ""});
  Time after = Clock::now();
  ASSERT_TRUE(got) << "e-mail switched off never fails a registration: " << got.error().Message();

  auto row = stored("new@example.com");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->active);
  EXPECT_FALSE(row->verified);
  EXPECT_EQ(row->lang, "en");
  EXPECT_EQ(row->role, "user");
  EXPECT_EQ(row->provider, "local");
  EXPECT_EQ(row->firstName, "Eva");
  // "$2a$10$" is bcrypt's own prefix: variant 2a with cost 10. A changed default cost shows up
  // here.
  EXPECT_THAT(row->password, StartsWith("$2a$10$"));
  EXPECT_EQ(bcrypt::Verify(row->password, kNewPassword), true);
  ASSERT_TRUE(row->verificationToken);
  EXPECT_THAT(*row->verificationToken, MatchesRegex(kHex64));
  EXPECT_TRUE(within(row->verificationExpires, before + hours(24), after + hours(24)));
  EXPECT_FALSE(row->lastLogin);

  ASSERT_TRUE(auth.Register({"", "pl@example.com", kNewPassword, kNewPassword, "Eva", "Nowak", "pl"}));
  EXPECT_EQ(stored("pl@example.com")->lang, "pl");
  // Each registration gets its own token; a shared one would make the lookup by token ambiguous.
  EXPECT_NE(*stored("pl@example.com")->verificationToken, *row->verificationToken);
}

// ---- registration completion ------------------------------------------------

TEST_F(AccountsTest, CompleteRegistration) {
  AuthService auth = service();
  ASSERT_TRUE(auth.Register({"", "new@example.com", kNewPassword, kNewPassword, "Eva", "Nowak", ""}));
  // The mailed token is never seen; give the account one of ours.
  set("new@example.com", "email_verification_token", hashToken("known-token"));

  // Runs before the real completion so that it also shows a wrong token does not use up the
  // pending one.
  expectError(auth.CompleteRegistration({"other-token"}), ErrInvalidVerificationToken, "unknown token");
  // The digest itself is not the token.
  expectError(auth.CompleteRegistration({hashToken("known-token")}), ErrInvalidVerificationToken, "digest as token");

  auto got = auth.CompleteRegistration({"known-token"});
  ASSERT_TRUE(got) << got.error().Message();
  auto row = stored("new@example.com");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->verified);
  EXPECT_TRUE(row->active);
  // Accepts NULL or an empty string, as either one counts as cleared.
  EXPECT_EQ(row->verificationToken.value_or(""), "");
  EXPECT_FALSE(row->verificationExpires);
  EXPECT_FALSE(row->lastLogin) << "completion is not a login";

  EXPECT_EQ(got->Response.TokenType, "Bearer");
  EXPECT_EQ(got->Response.ExpiresIn, 900);
  EXPECT_EQ(got->Response.User.UserID, row->id);
  EXPECT_EQ(got->Response.User.Lang, "en");
  auto claims = auth.ValidateToken(got->Response.AccessToken);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, row->id);
  EXPECT_EQ(refreshRowsWithHash(hashToken(got->RefreshToken)), 1u);

  // The first completion cleared the token, so the same link cannot sign in a second time. The
  // password login that follows shows the account itself is unharmed.
  expectError(auth.CompleteRegistration({"known-token"}), ErrInvalidVerificationToken, "second completion");
  ASSERT_TRUE(auth.Login({"new@example.com", kNewPassword}));
}

TEST_F(AccountsTest, CompleteRegistrationExpiry) {
  insertAccount({.email = "late@example.com", .verified = false});
  set("late@example.com", "email_verification_token", hashToken("late"));
  set("late@example.com", "email_verification_expires", Clock::now() - seconds(1));
  // Starts inactive as well as unverified and gets no expiry, so one completion covers both of the
  // rules checked at the end.
  insertAccount({.email = "open@example.com", .active = false, .verified = false});
  set("open@example.com", "email_verification_token", hashToken("open"));

  AuthService auth = service();
  expectError(auth.CompleteRegistration({"late"}), ErrVerificationTokenExpired, "expired");
  EXPECT_FALSE(stored("late@example.com")->verified);
  // An expired token is refused but not removed, so a repeated try gets the same answer.
  EXPECT_EQ(stored("late@example.com")->verificationToken, hashToken("late"));

  // A token without an expiry is accepted, and the account becomes active too.
  auto got = auth.CompleteRegistration({"open"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(stored("open@example.com")->verified);
  EXPECT_TRUE(stored("open@example.com")->active);
}

// ---- password reset ---------------------------------------------------------

TEST_F(AccountsTest, ResetRequestIgnoresAccountsThatCannotReset) {
  insertAccount({.email = "unverified@example.com", .verified = false});
  insertAccount({.email = "inactive@example.com", .active = false});
  insertAccount({.email = "google@example.com", .provider = "google"});
  AuthService auth = service();
  for (const char* email : {"nobody@example.com", "unverified@example.com", "inactive@example.com",
                            "google@example.com", "google@example.com "}) {
    // Every address gets a success, unknown ones included, so the result alone does not tell the
    // caller whether an account exists. What really happened shows only in the stored columns
    // checked below.
    auto got = auth.RequestPasswordReset(email);
    EXPECT_TRUE(got) << email << ": " << got.error().Message();
  }
  // Only the Google account, whose owner the mailbox proves as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_customers WHERE password_reset_token <> '' OR "
                  "password_reset_expires IS NOT NULL OR last_password_reset_request IS NOT NULL"),
            1u);
  EXPECT_TRUE(stored("google@example.com")->resetToken);
  EXPECT_EQ(customerRows(), 3u);
}

// The test moves last_password_reset_request back in time instead of waiting, and checks both
// sides of the hour, at 59 and at 61 minutes.
TEST_F(AccountsTest, ResetRequestsAreSpacedAnHourApart) {
  insertAccount({.email = "ok@example.com"});
  AuthService auth = service();

  Time before = Clock::now();
  ASSERT_TRUE(auth.RequestPasswordReset("ok@example.com"));
  Time after = Clock::now();
  auto first = stored("ok@example.com");
  ASSERT_TRUE(first && first->resetToken);
  EXPECT_THAT(*first->resetToken, MatchesRegex(kHex64));
  EXPECT_TRUE(within(first->resetExpires, before + hours(1), after + hours(1)));
  EXPECT_TRUE(within(first->lastResetRequest, before, after));

  // Right after, and 59 minutes after: nothing is saved.
  ASSERT_TRUE(auth.RequestPasswordReset("ok@example.com"));
  EXPECT_EQ(stored("ok@example.com")->resetToken, first->resetToken);
  // Kept in a variable because it is compared again below: a request that is ignored must leave
  // this time as it was and not start the hour anew.
  const Time minutesAgo59 = Clock::now() - minutes(59);
  set("ok@example.com", "last_password_reset_request", minutesAgo59);
  ASSERT_TRUE(auth.RequestPasswordReset("ok@example.com"));
  auto spaced = stored("ok@example.com");
  EXPECT_EQ(spaced->resetToken, first->resetToken);
  EXPECT_EQ(spaced->resetExpires, first->resetExpires);
  EXPECT_TRUE(within(spaced->lastResetRequest, minutesAgo59, minutesAgo59));

  // 61 minutes after: a new token replaces the pending one.
  set("ok@example.com", "password_reset_token", hashToken("older"));
  set("ok@example.com", "last_password_reset_request", Clock::now() - minutes(61));
  before = Clock::now();
  ASSERT_TRUE(auth.RequestPasswordReset("ok@example.com"));
  after = Clock::now();
  auto renewed = stored("ok@example.com");
  ASSERT_TRUE(renewed->resetToken);
  EXPECT_THAT(*renewed->resetToken, MatchesRegex(kHex64));
  // Checked against both earlier tokens: "older", which was pending just now, and the one from the
  // first request.
  EXPECT_NE(renewed->resetToken, hashToken("older"));
  EXPECT_NE(renewed->resetToken, first->resetToken);
  EXPECT_TRUE(within(renewed->lastResetRequest, before, after));
  EXPECT_TRUE(within(renewed->resetExpires, before + hours(1), after + hours(1)));
  // An account holds one reset token at a time, so a new request makes the earlier mail useless.
  expectError(auth.ResetPassword("older", kNewPassword), ErrInvalidResetToken, "replaced token");
}

// A missing expiry counts as expired here, the opposite of e-mail verification, where a token
// without one is accepted.
TEST_F(AccountsTest, ResetPasswordRefusals) {
  insertAccount({.email = "expired@example.com"});
  set("expired@example.com", "password_reset_token", hashToken("expired"));
  set("expired@example.com", "password_reset_expires", Clock::now() - seconds(1));
  insertAccount({.email = "noexpiry@example.com"});
  set("noexpiry@example.com", "password_reset_token", hashToken("noexpiry"));

  AuthService auth = service();
  expectError(auth.ResetPassword("unknown", kNewPassword), ErrInvalidResetToken, "unknown");
  expectError(auth.ResetPassword("expired", kNewPassword), ErrResetTokenExpired, "expired");
  expectError(auth.ResetPassword("noexpiry", kNewPassword), ErrResetTokenExpired, "no expiry");
  EXPECT_EQ(stored("expired@example.com")->password, hash_);
  EXPECT_EQ(stored("noexpiry@example.com")->password, hash_);
}

TEST_F(AccountsTest, ResetPassword) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  // The second account is there to show that a reset ends only the sessions of its own customer.
  std::uint64_t other = insertAccount({.email = "other@example.com"});
  set("ok@example.com", "password_reset_token", hashToken("reset"));
  set("ok@example.com", "password_reset_expires", Clock::now() + hours(1));
  AuthService auth = service();
  // Two separate sessions for the same account, so the reset has to end all of them and not just
  // one.
  auto mine = auth.CreateRefreshToken(id);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(auth.CreateRefreshToken(id));
  auto theirs = auth.CreateRefreshToken(other);
  ASSERT_TRUE(theirs);

  // The new password is checked before the token is spent or any session ended, so the user can
  // try again with the same link.
  expectError(auth.ResetPassword("reset", "nodigits-here"), ErrInvalidPassword, "rule broken");
  EXPECT_EQ(stored("ok@example.com")->resetToken, hashToken("reset")) << "the token stays usable";
  EXPECT_EQ(refreshRowsOf(id), 2u);

  auto done = auth.ResetPassword("reset", kNewPassword);
  ASSERT_TRUE(done) << done.error().Message();
  auto row = stored("ok@example.com");
  EXPECT_EQ(bcrypt::Verify(row->password, kNewPassword), true);
  EXPECT_EQ(row->resetToken.value_or(""), "");
  EXPECT_FALSE(row->resetExpires);
  EXPECT_TRUE(row->active);
  EXPECT_TRUE(row->verified);

  // Counts live tokens and not rows, because a session can be ended while its token rows stay in
  // the table.
  EXPECT_EQ(liveRefreshTokensOf(id), 0u);
  EXPECT_EQ(liveRefreshTokensOf(other), 1u);
  expectError(auth.RefreshToken(*mine), ErrInvalidToken, "revoked refresh token");
  EXPECT_TRUE(auth.RefreshToken(*theirs)) << "another account's tokens stay";

  expectError(auth.ResetPassword("reset", "Another789x"), ErrInvalidResetToken, "spent token");
  expectError(auth.Login({"ok@example.com", kPassword}), ErrInvalidCredentials, "old password");
  auto login = auth.Login({"ok@example.com", kNewPassword});
  EXPECT_TRUE(login) << login.error().Message();
}

// ---- refresh tokens ---------------------------------------------------------

TEST_F(AccountsTest, RefreshRotates) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  AuthService auth = service();
  auto first = auth.CreateRefreshToken(id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, MatchesRegex(kHex64));

  // The digest is of the 64 characters, not of the 32 bytes they spell.
  std::string bytes;
  // Turns each pair of hex digits into one byte, so "4a" becomes 74, the letter J, and 64
  // characters become 32 bytes. The second check below then rules out a digest taken over those
  // bytes.
  for (size_t i = 0; i < first->size(); i += 2) bytes += static_cast<char>(std::stoi(first->substr(i, 2), nullptr, 16));
  EXPECT_EQ(refreshRowsWithHash(hashToken(*first)), 1u);
  EXPECT_EQ(refreshRowsWithHash(hashToken(bytes)), 0u);

  Time before = Clock::now();
  auto rotated = auth.RefreshToken(*first);
  Time after = Clock::now();
  ASSERT_TRUE(rotated) << rotated.error().Message();
  EXPECT_NE(rotated->RefreshToken, *first);
  EXPECT_THAT(rotated->RefreshToken, MatchesRegex(kHex64));
  EXPECT_EQ(rotated->Response.TokenType, "Bearer");
  EXPECT_EQ(rotated->Response.ExpiresIn, 900);
  EXPECT_EQ(rotated->Response.User.UserID, id);
  EXPECT_EQ(rotated->Response.User.Username, "");
  auto claims = auth.ValidateToken(rotated->Response.AccessToken);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, id);

  // The rotated token no longer counts as live, so one token was replaced by exactly one other.
  EXPECT_EQ(liveRefreshTokensOf(id), 1u);
  auto row = repo.FindRefreshToken(hashToken(rotated->RefreshToken));
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->token.CustomerID, id);
  // Rotation gives the new token a full lifetime counted from now, not what was left of the old
  // one.
  EXPECT_TRUE(within(row->token.ExpiresAt, before + seconds(3600), after + seconds(3600)));

  // The replay comes within RefreshReuseInterval: it is refused, but the session survives, as the
  // next line shows by refreshing the newer token.
  expectError(auth.RefreshToken(*first), ErrInvalidToken, "rotated token again");
  EXPECT_TRUE(auth.RefreshToken(rotated->RefreshToken));
}

TEST_F(AccountsTest, RefreshOfAnExpiredToken) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  // A lifetime of 0 makes the token expire at the moment it is created, so the test needs no
  // waiting.
  cfg.Auth.RefreshExpiration = 0;
  AuthService auth = service();
  auto token = auth.CreateRefreshToken(id);
  ASSERT_TRUE(token);
  expectError(auth.RefreshToken(*token), ErrTokenExpired, "first use");
  // The expired row is removed on first use. That is why the second try no longer finds it and
  // gets ErrInvalidToken instead of ErrTokenExpired.
  EXPECT_EQ(refreshRowsOf(id), 0u);
  expectError(auth.RefreshToken(*token), ErrInvalidToken, "second use");
}

TEST_F(AccountsTest, RefreshRefusedForTheAccountKeepsTheToken) {
  std::uint64_t inactive = insertAccount({.email = "inactive@example.com", .active = false});
  std::uint64_t unverified = insertAccount({.email = "unverified@example.com", .verified = false});
  std::uint64_t deleted = insertAccount({.email = "deleted@example.com"});
  set("deleted@example.com", "deleted_at", Clock::now());
  // An id above the last one inserted, so no row, deleted or not, can have it.
  const std::uint64_t missing = deleted + 1000;

  struct Case {
    std::string name;
    std::uint64_t customer;
    Error err;
  };
  const Case cases[] = {
      {"inactive", inactive, ErrUserInactive},
      {"unverified", unverified, ErrEmailNotVerified},
      {"deleted", deleted, ErrUserNotFound},
      {"missing", missing, ErrUserNotFound},
  };
  AuthService auth = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a token does not look at the account, so this works even for the customer that does
    // not exist. The state is checked only when the token is used.
    auto token = auth.CreateRefreshToken(c.customer);
    ASSERT_TRUE(token);
    expectError(auth.RefreshToken(*token), c.err, "first try");
    // The same error twice shows that a refusal over the account's state does not spend the token;
    // a spent one would give ErrInvalidToken.
    expectError(auth.RefreshToken(*token), c.err, "the token is still there");
    EXPECT_EQ(refreshRowsWithHash(hashToken(*token)), 1u);
  }

  // Once the account is in order the kept token works.
  auto token = auth.CreateRefreshToken(unverified);
  ASSERT_TRUE(token);
  set("unverified@example.com", "email_verified", true);
  auto rotated = auth.RefreshToken(*token);
  EXPECT_TRUE(rotated) << rotated.error().Message();
}

TEST_F(AccountsTest, RefreshWithoutSigningKeyLosesTheToken) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  cfg.Auth.JWTSecret = "";
  AuthService auth = service();
  auto token = auth.CreateRefreshToken(id);
  ASSERT_TRUE(token);
  auto got = auth.RefreshToken(*token);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("failed to generate access token: "));
  // The old token is already spent when making the access token fails, and no usable successor is
  // left, so the customer has to log in again.
  EXPECT_EQ(liveRefreshTokensOf(id), 0u);
}

TEST_F(AccountsTest, RevokeRefreshToken) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  AuthService auth = service();
  // Two sessions of one account, so that revoking one can be seen to leave the other alone.
  auto kept = auth.CreateRefreshToken(id);
  auto revoked = auth.CreateRefreshToken(id);
  ASSERT_TRUE(kept && revoked);

  // The results are not checked on purpose; what counts is that an empty, unknown or already
  // hashed value ends no session, as the count of 2 confirms.
  auth.RevokeRefreshToken("");
  auth.RevokeRefreshToken("no-such-token");
  auth.RevokeRefreshToken(hashToken(*revoked));  // the digest is not the token
  EXPECT_EQ(liveRefreshTokensOf(id), 2u);

  EXPECT_TRUE(auth.RevokeRefreshToken(*revoked));
  EXPECT_EQ(liveRefreshTokensOf(id), 1u);
  expectError(auth.RefreshToken(*revoked), ErrInvalidToken, "revoked");
  EXPECT_TRUE(auth.RefreshToken(*kept));
}

// Two threads present the same token at once. Exactly one may win and the other must get
// ErrInvalidToken; a check and an update done in separate unguarded steps would sometimes let both
// through, hence the 20 rounds.
TEST_F(AccountsTest, ConcurrentRotationsOfOneTokenLetOneThrough) {
  std::uint64_t id = insertAccount({.email = "ok@example.com"});
  AuthService auth = service();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto token = auth.CreateRefreshToken(id);
    ASSERT_TRUE(token);
    // Holds each thread until both have arrived, so that the two calls overlap as closely as
    // possible and thread start-up does not put them in sequence.
    std::latch start(2);
    // Each thread writes only its own slot, so no lock is needed. The optional lets the slot exist
    // before there is a result to put in it.
    std::optional<Result<SignIn>> results[2];
    std::vector<std::thread> threads;
    for (auto& result : results) {
      // The captured reference leads to the array element, not to the loop variable, so it stays
      // valid after the loop moves on. The latch, token and results all outlive the threads
      // because of the joins below.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        result = auth.RefreshToken(*token);
      });
    }
    // The joins make both results visible to this thread, so they must come before the results are
    // read.
    for (auto& t : threads) t.join();

    int succeeded = 0;
    for (const auto& result : results) {
      if (*result) {
        ++succeeded;
      } else {
        EXPECT_TRUE(Is(result->error(), ErrInvalidToken)) << result->error().Message();
      }
    }
    EXPECT_EQ(succeeded, 1);
  }
  // Every round opens its own session and leaves the winner's new token in it. A total of 20 also
  // shows that the losing call did not end the session the winner had just renewed.
  EXPECT_EQ(liveRefreshTokensOf(id), 20u) << "one new token per round";
}

}  // namespace
}  // namespace korvo::authService
