// One outside service that hangs costs only its own routes. With small
// pools, translations to a translation service that never answers and Google
// sign-ins whose token endpoint never answers fill their own pools and are
// refused past them, while logins answer as they did before the hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../fakes/translation_fake.hpp"
#include "database_suite.hpp"
#include "utils/bcrypt/bcrypt.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "bulkheads@shop.test";
constexpr const char* kPassword = "Correct1Horse";
constexpr std::uint64_t kProduct = 7306;
// Each outside service's pool: two workers, two calls waiting.
constexpr int kShare = 4;

class Bulkheads : public DatabaseSuite<Bulkheads> {
 public:
  // The fakes, the languages en and pl, the product's English row and an
  // account whose hash has the production cost, so that a login costs what
  // it costs in production.
  static bool Prepare() {
    translation_ = std::make_unique<fakes::FakeTranslationServer>();
    if (!translation_->StartError().empty()) return false;
    translation_->ScriptStall("pl");
    google_ = std::make_unique<FakeGoogle>();
    if (!google_->Ready() || !Languages()) return false;
    Exec("DELETE FROM ps_product_lang WHERE id_product = ?", {kProduct});
    Exec(
        "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name, link_rewrite) VALUES (?, 1, 1, 'Mug', 'mug')",
        {kProduct});
    Exec("DELETE FROM korvo_customers WHERE email = ?", {std::string(kEmail)});
    return InsertAccount(kEmail, kPassword, bcrypt::GenerateFromPassword(kPassword, bcrypt::kDefaultCost).value_or(""));
  }
  static std::vector<std::string> Env() {
    const auto translate = translation_->Config();
    std::vector<std::string> google = google_->Env();
    for (std::string& setting : google) {
      if (setting.starts_with("OAUTH_GOOGLE_TOKEN_URL=")) {
        setting = "OAUTH_GOOGLE_TOKEN_URL=http://127.0.0.1:" + std::to_string(google_->port) + "/silent";
      }
    }
    return SignInEnv("bulkheads-e2e") + google +
           std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort_),
                                    "SERVER_WORKERS=4",
                                    "OAUTH_GOOGLE_WORKERS=2",
                                    "OAUTH_GOOGLE_WORK_QUEUE=2",
                                    "GOOGLE_TRANSLATE_WORKERS=2",
                                    "GOOGLE_TRANSLATE_WORK_QUEUE=2",
                                    "GOOGLE_TRANSLATE_TIMEOUT=60s",
                                    "GOOGLE_CREDENTIALS_FILE=" + translate.CredentialsFile,
                                    "GOOGLE_TRANSLATE_ENDPOINT=" + translate.Endpoint,
                                    "GOOGLE_TRANSLATE_ROOT_CERTS=" + translate.RootCerts};
  }
  static void TearDownTestSuite() {
    // The hanging calls end with their peers, so the server's stop has
    // nothing left to wait for.
    translation_.reset();
    google_.reset();
    DatabaseSuite::TearDownTestSuite();
  }

 protected:
  static std::optional<Reply> login() {
    return Exchange(Port(), RequestText("POST", "/api/v1/public/auth/login",
                                        json({{"email", kEmail}, {"password", kPassword}}).dump(),
                                        "Content-Type: application/json\r\n"));
  }

  // The median time of a few logins one after another, each of which must
  // succeed within 10 s.
  static Clock::duration loginTime() {
    std::vector<Clock::duration> took;
    for (int i = 0; i < 7; ++i) {
      auto start = Clock::now();
      auto reply = login();
      took.push_back(Clock::now() - start);
      EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");
      EXPECT_LT(took.back(), 10s);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  }

  // Sends count requests for target on connections of their own; those
  // answered within 1 s must be the share's refusal: 503, Retry-After and
  // the internal-error message. Returns the connections still waiting.
  static std::vector<std::unique_ptr<Connection>> flood(const std::string& target, const std::string& headers,
                                                        int count) {
    std::vector<std::unique_ptr<Connection>> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(std::make_unique<Connection>(Port()));
      EXPECT_TRUE(sent.back()->Send(RequestText("GET", target, "", headers)));
    }
    std::vector<std::unique_ptr<Connection>> waiting;
    for (auto& conn : sent) {
      auto reply = conn->Read(false, 1s);
      if (!reply) {
        waiting.push_back(std::move(conn));
        continue;
      }
      EXPECT_EQ(reply->status, 503) << target << " " << reply->body;
      EXPECT_EQ(reply->Header("retry-after"), "1") << target;
      EXPECT_EQ(json::parse(reply->body, nullptr, false), json({{"error", "error.err_internal_server_error"}}))
          << reply->body;
    }
    return waiting;
  }

  static std::string bearer() {
    auto reply = login();
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body, nullptr, false).value("access_token", "");
  }

  static inline std::unique_ptr<fakes::FakeTranslationServer> translation_;
  static inline std::unique_ptr<FakeGoogle> google_;
  static inline std::uint16_t managementPort_ = FreePort();
};

TEST_F(Bulkheads, HangingOutsideServicesFillOnlyTheirOwnPools) {
  ASSERT_TRUE(WaitForPort(managementPort_, server_->Proc(), 10s));
  const std::string token = bearer();
  ASSERT_FALSE(token.empty());
  const Clock::duration usual = loginTime();

  // Three times each share: the share's workers hang, its queue fills and
  // the rest is refused at once.
  const std::string translate =
      "/api/v1/restricted/product-description/translate-product-description?productID=" + std::to_string(kProduct) +
      "&productShopID=1&productFromLangID=1&productToLangID=2";
  auto translations = flood(translate, "Authorization: Bearer " + token + "\r\n", 3 * kShare);
  auto signIns =
      flood("/api/v1/public/auth/google/callback?state=s1&code=new", "Cookie: oauth_state=s1\r\n", 3 * kShare);
  EXPECT_EQ(translations.size(), static_cast<size_t>(kShare));
  EXPECT_EQ(signIns.size(), static_cast<size_t>(kShare));

  // Logins go on as before. A liveness check, not a benchmark: the usual
  // time counts as at least 100 ms.
  const Clock::duration during = loginTime();
  EXPECT_LE(during, 2 * std::max<Clock::duration>(usual, 100ms))
      << "usual " << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count() << " ms, during the hang "
      << std::chrono::duration_cast<std::chrono::milliseconds>(during).count() << " ms";

  // Each pool shows what it holds.
  Reply scrape;
  if (auto got = Get(managementPort_, "/metrics")) scrape = *got;
  ASSERT_EQ(scrape.status, 200);
  for (const std::string pool : {"google", "translation"}) {
    for (const std::string& line :
         {"korvo_blocking_workers_busy{pool=\"" + pool + "\"} 2", "korvo_blocking_queued{pool=\"" + pool + "\"} 2",
          "korvo_blocking_refused_total{pool=\"" + pool + "\"} 8"}) {
      EXPECT_NE(scrape.body.find("\n" + line + "\n"), std::string::npos) << line << "\n" << scrape.body;
    }
  }
  EXPECT_NE(scrape.body.find("\nkorvo_blocking_refused_total{pool=\"passwords\"} 0\n"), std::string::npos)
      << scrape.body;

  // The peers go away: what waited is answered as a failed call is.
  translation_.reset();
  google_.reset();
  for (auto* waiting : {&translations, &signIns}) {
    for (auto& conn : *waiting) {
      auto reply = conn->Read(false, 20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 500) << reply->body;
    }
  }
}

}  // namespace
}  // namespace korvo::e2e
