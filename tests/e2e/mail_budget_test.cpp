// The mail budgets through the running server: registration and
// forgot-password, which mail any address typed into them, are counted per
// client and in total; past either budget the answer is 429 with
// Retry-After, and nothing is stored or sent.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "Correct1Horse";
constexpr const char* kProxy = "127.0.0.3";

class MailBudgets : public DatabaseSuite<MailBudgets> {
 public:
  static bool Prepare() { return NoTranslations(); }
  static std::vector<std::string> Env() {
    return SignInEnv("mail-budget-key") + MailEnv() +
           std::vector<std::string>{"EMAIL_CLIENT_HOURLY_BUDGET=3", "EMAIL_HOURLY_BUDGET=5",
                                    std::string("SERVER_TRUSTED_PROXIES=") + kProxy};
  }

 protected:
  // A POST under /api/v1/public/auth from the client that the trusted proxy names.
  static Reply post(const std::string& client, std::string_view path, const json& body) {
    auto reply = Exchange(Port(),
                          RequestText("POST", "/api/v1/public/auth" + std::string(path), body.dump(),
                                      "Content-Type: application/json\r\nX-Forwarded-For: " + client + "\r\n"),
                          false, kProxy);
    return reply.value_or(Reply{});
  }
  static Reply registration(const std::string& client, const std::string& email) {
    return post(client, "/register",
                {{"email", email},
                 {"password", kPassword},
                 {"confirm_password", kPassword},
                 {"first_name", "Mail"},
                 {"last_name", "Budget"}});
  }
  static Reply forgot(const std::string& client, const std::string& email) {
    return post(client, "/forgot-password", {{"email", email}});
  }
  static int accounts(const std::string& email) {
    auto row = db_->First("SELECT COUNT(*) FROM korvo_customers WHERE email = ?", {email});
    return row ? static_cast<int>(row->Uint(0)) : -1;
  }
  static std::string resetToken(const std::string& email) {
    auto row = db_->First("SELECT password_reset_token FROM korvo_customers WHERE email = ?", {email});
    return row ? row->Text(0) : "?";
  }
  // A 429 with the wait of about an hour and the budget's message.
  static void expectRefused(const Reply& reply, const std::string& what) {
    EXPECT_EQ(reply.status, 429) << what << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "error.err_too_many_requests"}})) << what;
    int wait = std::stoi(reply.Header("retry-after").value_or("0"));
    EXPECT_GT(wait, 3500) << what;
    EXPECT_LE(wait, 3600) << what;
  }
};

TEST_F(MailBudgets, PastEachBudgetNothingIsStoredOrSent) {
  ASSERT_FALSE(MailEnv().empty()) << "KORVO_TEST_SMTP_PORT and KORVO_TEST_SMTP_DIR must name the test mail server";
  Exec("DELETE FROM korvo_customers WHERE email LIKE '%@budget.test'");
  InsertAccount("owner@budget.test", kPassword);
  // The mail sink keeps what earlier runs sent.
  const std::vector<std::string> addresses = {"first", "second", "owner", "bombed", "total"};
  auto mailsTo = [&] {
    std::map<std::string, int> counts;
    for (const std::string& a : addresses) counts[a] = MailsWith("To: " + a + "@budget.test\r\n");
    return counts;
  };
  std::map<std::string, int> before = mailsTo();

  // One client: three requests that may mail, whichever they are, then 429.
  EXPECT_EQ(registration("198.51.100.1", "first@budget.test").status, 201);
  EXPECT_EQ(forgot("198.51.100.1", "nobody@budget.test").status, 200);
  EXPECT_EQ(forgot("198.51.100.1", "owner@budget.test").status, 200);
  Exec(
      "UPDATE korvo_customers SET password_reset_token = '', last_password_reset_request = NULL "
      "WHERE email = 'owner@budget.test'");
  expectRefused(registration("198.51.100.1", "bombed@budget.test"), "registration past the client's budget");
  expectRefused(forgot("198.51.100.1", "owner@budget.test"), "forgot-password past the client's budget");
  EXPECT_EQ(accounts("bombed@budget.test"), 0);
  EXPECT_EQ(resetToken("owner@budget.test"), "");

  // Two more clients use up the total; then every client gets 429.
  EXPECT_EQ(registration("198.51.100.2", "second@budget.test").status, 201);
  EXPECT_EQ(forgot("198.51.100.3", "nobody@budget.test").status, 200);
  expectRefused(registration("198.51.100.4", "total@budget.test"), "registration past the total");
  expectRefused(forgot("198.51.100.4", "owner@budget.test"), "forgot-password past the total");
  EXPECT_EQ(accounts("total@budget.test"), 0);
  EXPECT_EQ(resetToken("owner@budget.test"), "");

  // The mail that was sent, and none to an address past a budget.
  std::map<std::string, int> after = mailsTo();
  const std::map<std::string, int> sent = {{"first", 1}, {"second", 1}, {"owner", 1}, {"bombed", 0}, {"total", 0}};
  for (const auto& [address, count] : sent) EXPECT_EQ(after[address] - before[address], count) << address;
  auto outbox = db_->First("SELECT COUNT(*) FROM korvo_mail_outbox");
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->Uint(0), 0u);
  // Sign-in is not part of it.
  Reply signedIn = post("198.51.100.4", "/login", {{"email", "owner@budget.test"}, {"password", kPassword}});
  EXPECT_EQ(signedIn.status, 200) << signedIn.body;
}

}  // namespace
}  // namespace korvo::e2e
