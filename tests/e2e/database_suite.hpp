// End-to-end suites whose tests share one server on the test database that
// scripts/test starts, with the settings and helpers they have in common.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/mail_text.hpp"
#include "../support/testdb.hpp"
#include "harness.hpp"
#include "utils/bcrypt/bcrypt.hpp"

namespace korvo::e2e {

// The settings by which the server reaches the database.
inline std::vector<std::string> DatabaseEnv(const config::DatabaseConfig& cfg) {
  return {"DB_HOST=" + cfg.Host, "DB_PORT=" + std::to_string(cfg.Port), "DB_USER=" + cfg.User,
          "DB_PASSWORD=" + cfg.Password, "DB_NAME=" + cfg.Name};
}

// The signing key the server is given for name: name itself, filled up to
// the 32 bytes the server wants at least; empty stays empty (sign-in off).
inline std::string SigningKey(const std::string& name) {
  constexpr std::size_t kBytes = 32;
  if (name.empty() || name.size() >= kBytes) return name;
  return name + std::string(kBytes - name.size(), '.');
}

// Sign-in with the signing key for secret (SigningKey), access tokens for
// 900 s and refresh tokens for an hour.
inline std::vector<std::string> SignInEnv(const std::string& secret) {
  return {"AUTH_JWT_SECRET=" + SigningKey(secret), "AUTH_JWT_EXPIRATION=900", "AUTH_REFRESH_EXPIRATION=3600"};
}

// E-mail on and sent to the plain test mail server; empty when none runs.
inline std::vector<std::string> MailEnv() {
  const char* port = std::getenv("KORVO_TEST_SMTP_PORT");
  if (!port) return {};
  return {"EMAIL_ENABLED=true", "EMAIL_SMTP_HOST=127.0.0.1", std::string("EMAIL_SMTP_PORT=") + port,
          "EMAIL_ADMIN=admin@shop.test", "EMAIL_FROM=noreply@shop.test"};
}

// The mail budgets off, for suites that mail more from one client than they allow.
inline std::vector<std::string> NoMailBudgets() { return {"EMAIL_CLIENT_HOURLY_BUDGET=0", "EMAIL_HOURLY_BUDGET=0"}; }

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fake of Google's OAuth token and user-info endpoints
// (tests/fakes/google_oauth.py), in a directory of its own where it logs its
// requests (requests.log). It binds the port it is given, or one the kernel
// picks as it binds, and names it in the file "port" there.
struct FakeGoogle {
  TempDir dir;
  Process process{dir.Path(), {std::to_string(ListenPort())}, {}, SourcePath("tests/fakes/google_oauth.py")};
  std::uint16_t port = 0;

  // Whether the fake listens; when it does not, a failure that shows why.
  bool Ready() {
    const std::filesystem::path named = dir.Path() / "port";
    Eventually([&] { return std::filesystem::exists(named) || !process.Running(); }, 10s);
    port = static_cast<std::uint16_t>(std::atoi(ReadFile(named).c_str()));
    if (port == 0 || !WaitForPort(port, process, 10s)) {
      ADD_FAILURE() << "the fake Google did not start: " << process.Stderr();
      return false;
    }
    return true;
  }
  // Google sign-in with the fake's client, its redirect address and a
  // consent page that is never visited.
  std::vector<std::string> Env() const {
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    return {"OAUTH_GOOGLE_CLIENT_ID=fake-client",
            "OAUTH_GOOGLE_CLIENT_SECRET=fake-secret",
            "OAUTH_GOOGLE_REDIRECT_URL=http://127.0.0.1/api/v1/public/auth/google/callback",
            "OAUTH_GOOGLE_AUTH_URL=https://consent.test/o/oauth2/auth",
            "OAUTH_GOOGLE_TOKEN_URL=" + address + "/token",
            "OAUTH_GOOGLE_USERINFO_URL=" + address + "/userinfo"};
  }
};

// Suite derives from DatabaseSuite<Suite>. Before the server starts,
// Suite::Prepare() may seed rows or start fakes (false: the suite cannot
// run); Suite::Env() adds settings to the database ones.
template <typename Suite>
class DatabaseSuite : public ::testing::Test {
 protected:
  static bool Prepare() { return true; }
  static std::vector<std::string> Env() { return {}; }

  static void SetUpTestSuite() {
    cfg_ = testdb::ConfigFromEnv();
    if (!cfg_) return;
    auto db = db::NewMySQLDB(*cfg_, support::Families());
    if (!db) return;
    db_ = std::move(*db);
    if (!Suite::Prepare()) return;
    dir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<Server>(*dir_, DatabaseEnv(*cfg_) + Suite::Env());
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Proc().Stderr();
    }
    server_.reset();
    dir_.reset();
    db_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(cfg_) << testdb::kNoServer;
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(server_) << "the suite's fixtures could not be prepared";
    ASSERT_TRUE(server_->Ready()) << server_->Proc().Stderr();
  }

  // Empties the localization tables, so the server's messages are their keys.
  static bool NoTranslations() {
    auto seeded = testdb::SeedLocalization(*db_, {}, {});
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }

  // The languages en (the default) and pl, without translations.
  static bool Languages() {
    auto seeded = testdb::SeedLocalization(*db_, {{1, "en", true}, {2, "pl"}}, {});
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }

  static void Exec(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto done = testdb::Exec(*db_, sql, params);
    EXPECT_TRUE(done) << done.error().Message();
  }

  // An active, verified local account Ann Lee ("en") with this password, or
  // with this stored hash; its id.
  static std::uint64_t InsertAccount(const std::string& email, const std::string& password,
                                     std::optional<std::string> hash = std::nullopt) {
    if (!hash) hash = bcrypt::GenerateFromPassword(password, 4).value_or("");
    auto done = db_->Exec(
        "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified, lang) "
        "VALUES (?, ?, 'Ann', 'Lee', 1, 1, 'en')",
        {email, *hash});
    EXPECT_TRUE(done) << (done ? "" : done.error().Message());
    return done ? done->lastInsertId : 0;
  }

  // One request on a new connection; an empty reply (status 0) when none came.
  static Reply Send(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = "",
                    const std::string& headers = "") {
    auto reply = Exchange(port, RequestText(method, target, body, headers));
    if (!reply) {
      ADD_FAILURE() << "no reply to " << method << " " << target;
      return {};
    }
    return *reply;
  }

  static std::uint16_t Port() { return server_->Port(); }

  // The messages the plain test mail server has stored, oldest first, their
  // bodies decoded, once the server's outbox has sent what it holds (or
  // after 10 s).
  static std::vector<std::string> TestMails() {
    Eventually(
        [] {
          auto left = db_->First("SELECT COUNT(*) FROM korvo_mail_outbox");
          return !left || left->Uint(0) == 0;
        },
        10s);
    std::vector<std::string> mails;
    if (const char* dir = std::getenv("KORVO_TEST_SMTP_DIR")) {
      for (const test::SinkMessage& m : test::SinkMessages(dir)) mails.push_back(test::DecodedMail(m.eml));
    }
    return mails;
  }

  // The newest of those messages to the address.
  static std::optional<std::string> MailTo(std::string_view address) {
    std::vector<std::string> mails = TestMails();
    auto it = std::find_if(mails.rbegin(), mails.rend(), [&](const std::string& text) {
      return text.find("To: " + std::string(address) + "\r\n") != std::string::npos;
    });
    if (it == mails.rend()) return std::nullopt;
    return *it;
  }

  // How many of those messages hold the text.
  static int MailsWith(std::string_view text) {
    std::vector<std::string> mails = TestMails();
    return static_cast<int>(std::count_if(mails.begin(), mails.end(),
                                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
  }

  static inline std::optional<config::DatabaseConfig> cfg_;
  static inline std::unique_ptr<db::Database> db_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Server> server_;
};

}  // namespace korvo::e2e
