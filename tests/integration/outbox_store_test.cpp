// The outbox's store on the real test database: times that mean the same
// instant whatever the process's time zone, a transaction that stores
// everything it wrote or nothing, a registration stored only with its
// verification mail, and tables that a database user without the right to
// create or alter tables can use once they exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "outbox/outboxRepo.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/email.hpp"
#include "service/emailService/outbox.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

std::uint64_t count(db::Database& db, std::string_view sql, const std::vector<db::Param>& params = {}) {
  auto row = db.First(sql, params);
  EXPECT_TRUE(row) << row.error().Message();
  return row ? row->Uint(0) : 0;
}

void exec(db::Database& db, std::string_view sql, const std::vector<db::Param>& params = {}) {
  auto done = testdb::Exec(db, sql, params);
  ASSERT_TRUE(done) << sql << ": " << done.error().Message();
}

// The process's time zone for one scope.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> was_;
};

class OutboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::InitDatabaseFromEnv();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(outbox::OutboxRepo(db()).Migrate());
    ASSERT_TRUE(testdb::Accounts().MigrateRefreshTokens());
    exec(db(), "DELETE FROM korvo_mail_outbox");
  }
  static db::Database& db() { return *testdb::DB(); }
};

// The times the outbox compares between instances: written and read as
// UTC, they are the same instant in every time zone, also in the hour that
// a daylight-saving change repeats (02:30 in Warsaw on 25 October 2026 is
// 00:30 and 01:30 UTC), where local date-times of the two are one text.
TEST_F(OutboxStoreTest, UtcTimesAreOneInstantInEveryTimeZone) {
  const Clock::time_point first = testdb::UtcTime(2026, 10, 25, 0, 30, 0) + 250ms;
  const Clock::time_point second = first + 1h;
  for (const char* zone : {"UTC", "Europe/Warsaw", "America/New_York", "Asia/Kathmandu"}) {
    SCOPED_TRACE(zone);
    TimeZone tz(zone);
    Clock::time_point now = Clock::now();
    auto skew = db().First("SELECT TIMESTAMPDIFF(SECOND, ?, UTC_TIMESTAMP(6))", {db::Utc{now}});
    ASSERT_TRUE(skew) << skew.error().Message();
    EXPECT_LE(std::abs(skew->Int(0)), 5) << "a UTC time is the database's UTC clock";
    auto clock = db().First("SELECT UTC_TIMESTAMP(6)");
    ASSERT_TRUE(clock) << clock.error().Message();
    EXPECT_LT(std::chrono::abs(clock->UtcAt(0).value_or(Clock::time_point{}) - now), 5s);

    auto both = db().First("SELECT CAST(? AS DATETIME(6)), CAST(? AS DATETIME(6)), TIMESTAMPDIFF(SECOND, ?, ?)",
                           {db::Utc{first}, db::Utc{second}, db::Utc{first}, db::Utc{second}});
    ASSERT_TRUE(both) << both.error().Message();
    EXPECT_EQ(both->UtcAt(0), first);
    EXPECT_EQ(both->UtcAt(1), second);
    EXPECT_EQ(both->Int(2), 3600);
  }
}

// A row stored in one time zone is due, claimed and past its deadline by
// the same instants for a reader in another.
TEST_F(OutboxStoreTest, ARowStoredInOneTimeZoneIsDueAndLeasedAlikeInAnother) {
  outbox::OutboxRepo repo(db());
  Clock::time_point now = Clock::now();
  {
    TimeZone tz("UTC");
    ASSERT_TRUE(repo.Insert("sealed", now, now + 1h));
    auto claimed = repo.Claim("a-claim", now, now + 30s);
    ASSERT_TRUE(claimed && *claimed) << "due at once";
    EXPECT_LT(std::chrono::abs((*claimed)->Deadline - (now + 1h)), 1ms);
  }
  TimeZone tz("Europe/Warsaw");
  auto early = repo.Claim("b-claim", Clock::now(), Clock::now() + 30s);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "the other's lease has 30 s to run";
  auto late = repo.Claim("b-claim", now + 31s, now + 60s);
  ASSERT_TRUE(late && *late) << "due again once the lease has run out";
  EXPECT_LT(std::chrono::abs((*late)->Deadline - (now + 1h)), 1ms) << "the deadline is an hour away, not now";
}

// What a transaction's body writes is stored when it succeeds and rolled
// back when it fails, a statement's own refusal and a nested transaction
// included.
TEST_F(OutboxStoreTest, ATransactionStoresAllOrNothing) {
  exec(db(), "CREATE TABLE IF NOT EXISTS korvo_tx_probe (id INT PRIMARY KEY)");
  // Inserts the rows in order, up to the first refusal.
  auto insert = [](db::Database& tx, std::vector<int> ids) -> errors::Result<> {
    for (int id : ids) {
      if (auto done = tx.Exec("INSERT INTO korvo_tx_probe (id) VALUES (?)", {std::int64_t{id}}); !done) {
        return errors::Fail(done.error());
      }
    }
    return {};
  };
  const errors::Error refused("refused by the body");
  struct Case {
    const char* name;
    std::function<errors::Result<>(db::Database&)> body;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {"two rows, then success",
       [&](db::Database& tx) {
         return insert(tx, {1, 2});
       },
       2},
      {"two rows, then a failure",
       [&](db::Database& tx) -> errors::Result<> {
         if (auto done = insert(tx, {1, 2}); !done) return done;
         return errors::Fail(refused);
       },
       0},
      {"a row, then a duplicate key",
       [&](db::Database& tx) {
         return insert(tx, {1, 1});
       },
       0},
      {"a nested transaction that succeeds in one that fails",
       [&](db::Database& tx) -> errors::Result<> {
         if (auto done = tx.InTransaction([&](db::Database& inner) { return insert(inner, {3}); }); !done) return done;
         return errors::Fail(refused);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db(), "DELETE FROM korvo_tx_probe");
    auto done = db().InTransaction(c.body);
    EXPECT_EQ(done.has_value(), c.kept > 0);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM korvo_tx_probe"), c.kept);
  }
  exec(db(), "DROP TABLE korvo_tx_probe");
}

// A database user that may read and write but not create or alter tables:
// the outbox and the session tables work as soon as they exist (made by
// db/schema.sql or an earlier start), and a table that lacks a column is
// named in the error.
TEST_F(OutboxStoreTest, AUserWithoutCreateUsesTablesThatExist) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg);
  exec(db(), "CREATE USER IF NOT EXISTS 'korvo_rw'@'%' IDENTIFIED BY 'rw-pass-1'");
  exec(db(), "GRANT SELECT, INSERT, UPDATE, DELETE ON `" + cfg->Name + "`.* TO 'korvo_rw'@'%'");
  config::DatabaseConfig rwCfg = *cfg;
  rwCfg.User = "korvo_rw";
  rwCfg.Password = "rw-pass-1";
  auto rw = db::NewMySQLDB(rwCfg, support::Families());
  ASSERT_TRUE(rw) << rw.error().Message();
  ASSERT_FALSE((*rw)->Exec("CREATE TABLE IF NOT EXISTS korvo_mail_outbox (id INT)")) << "the user may not create";

  auto migrated = outbox::OutboxRepo(**rw).Migrate();
  EXPECT_TRUE(migrated) << migrated.error().Message();
  auto sessions = accounts::AccountsRepo(rw->get(), clock::SystemNow).MigrateRefreshTokens();
  EXPECT_TRUE(sessions) << sessions.error().Message();
  outbox::OutboxRepo repo(**rw);
  Clock::time_point now = Clock::now();
  ASSERT_TRUE(repo.Insert("sealed", now, now + 1h));
  auto claimed = repo.Claim("rw-claim", now + 1s, now + 30s);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_TRUE(repo.Delete((*claimed)->ID));

  exec(db(), "ALTER TABLE korvo_mail_outbox DROP COLUMN created_at");
  auto lacking = outbox::OutboxRepo(**rw).Migrate();
  ASSERT_FALSE(lacking);
  EXPECT_NE(lacking.error().Message().find("table korvo_mail_outbox is not up to date and cannot be changed"),
            std::string::npos)
      << lacking.error().Message();
  EXPECT_TRUE(outbox::OutboxRepo(db()).Migrate()) << "a user with the right to alter brings it up to date";
  EXPECT_TRUE(outbox::OutboxRepo(**rw).Migrate());
}

constexpr const char* kPassword = "Correct1Horse";

// A registration stores its account and its verification mail together: when
// the mail cannot be stored, no account is left behind (and an unconfirmed
// registration it would replace stays as it was) and the error is the 500
// of the catalogue's fallback.
class RegistrationMailTest : public OutboxStoreTest {
 protected:
  void SetUp() override {
    OutboxStoreTest::SetUp();
    if (HasFatalFailure()) return;
    exec(db(), "DELETE FROM korvo_customers WHERE email LIKE '%@mail-store.test'");
    ASSERT_TRUE(testdb::SeedLocalization(db(), {{1, "en", true}}, {}));
    cfg_.Auth.JWTSecret = "registration-mail-secret-32-bytes";
    cfg_.Email.Enabled = true;
    auto opened = emailService::Outbox::Open(cfg_.Email, cfg_.Auth.JWTSecret, db(), support::Families());
    ASSERT_TRUE(opened) << opened.error().Message();
    outbox_ = std::move(*opened);
  }
  authService::AuthService service(emailService::Outbox* outbox) {
    return authService::AuthService(
        cfg_, emailService::EmailService(cfg_.Email, outbox, testdb::Langs()), testdb::Accounts(), testdb::Langs(),
        [this] { return Clock::now() + offset_; }, support::Families());
  }
  static model::RegisterRequest request(const std::string& email) {
    return {"", email, kPassword, kPassword, "Ann", "Lee", ""};
  }
  static std::uint64_t accounts(const std::string& email) {
    return count(db(), "SELECT COUNT(*) FROM korvo_customers WHERE email = ?", {email});
  }
  static std::uint64_t mails() { return count(db(), "SELECT COUNT(*) FROM korvo_mail_outbox"); }
  static std::string digest(const std::string& email) {
    auto row = db().First("SELECT email_verification_token FROM korvo_customers WHERE email = ?", {email});
    return row ? row->Text(0) : "";
  }

  config::Config cfg_;
  std::unique_ptr<emailService::Outbox> outbox_;
  Clock::duration offset_{};
};

TEST_F(RegistrationMailTest, NoAccountWithoutItsMail) {
  struct Case {
    const char* name;
    bool outbox;
    bool tableGone;
    bool enabled;
    bool stored;
  };
  const Case cases[] = {
      {"the mail is stored", true, false, true, true},
      {"the outbox's table cannot take it", true, true, true, false},
      {"no outbox while e-mail is on", false, false, true, false},
      {"e-mail off: the account alone", true, false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "new-" + std::to_string(n++) + "@mail-store.test";
    cfg_.Email.Enabled = c.enabled;
    if (c.tableGone) exec(db(), "RENAME TABLE korvo_mail_outbox TO korvo_mail_outbox_away");
    auto registered = service(c.outbox ? outbox_.get() : nullptr).Register(request(email));
    if (c.tableGone) exec(db(), "RENAME TABLE korvo_mail_outbox_away TO korvo_mail_outbox");

    EXPECT_EQ(registered.has_value(), c.stored);
    if (!registered) {
      EXPECT_NE(registered.error().Message().find("failed to store email"), std::string::npos)
          << registered.error().Message();
      EXPECT_EQ(responseErrors::GetErrorStatus(registered.error()), 500);
    }
    EXPECT_EQ(accounts(email), c.stored ? 1u : 0u);
    EXPECT_EQ(mails(), c.stored && c.enabled ? 1u : 0u);
    exec(db(), "DELETE FROM korvo_mail_outbox");
  }
}

TEST_F(RegistrationMailTest, AReplacementWhoseMailIsNotStoredLeavesTheEarlierRegistration) {
  const std::string email = "again@mail-store.test";
  ASSERT_TRUE(service(outbox_.get()).Register(request(email)));
  const std::string first = digest(email);
  ASSERT_FALSE(first.empty());
  offset_ += authService::kRegistrationSpacing;

  exec(db(), "RENAME TABLE korvo_mail_outbox TO korvo_mail_outbox_away");
  auto again = service(outbox_.get()).Register(request(email));
  exec(db(), "RENAME TABLE korvo_mail_outbox_away TO korvo_mail_outbox");
  ASSERT_FALSE(again);
  EXPECT_EQ(digest(email), first) << "the earlier registration and its mailed token stand";
  EXPECT_EQ(mails(), 1u);

  ASSERT_TRUE(service(outbox_.get()).Register(request(email)));
  EXPECT_NE(digest(email), first);
  EXPECT_EQ(mails(), 2u);
}

}  // namespace
}  // namespace korvo
