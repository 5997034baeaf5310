// The translation client through a real TLS gRPC channel to the fake
// translation server, which checks the client's service-account JWTs.
#include "service/productDescriptionService/translationClient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "../fakes/translation_fake.hpp"
#include "../support/parts.hpp"

namespace korvo::productDescriptionService {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests that run the client against one fake server, created before the first test and deleted
// after the last. Replies are scripted under a language code, and each test that scripts one takes
// a code of its own (pl, de, cs, fr, it) and names it in the content, so what one test leaves on
// the shared server does not answer another.
class TranslationClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new fakes::FakeTranslationServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so no test calls a server that did not
  // start.
  void SetUp() override { ASSERT_EQ(server_->StartError(), ""); }

  // A failed New is recorded without ending the test, because ASSERT cannot be used in a function
  // that returns a value. The caller gets null and has to assert on it before use.
  static std::unique_ptr<TranslationClient> Client(const config::TranslateConfig& cfg) {
    auto client = TranslationClient::New(cfg, support::Families());
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  static fakes::FakeTranslationServer* server_;
};

fakes::FakeTranslationServer* TranslationClientTest::server_ = nullptr;

TEST_F(TranslationClientTest, SendsTheContentAndReturnsTheReplyInTextForm) {
  server_->ScriptReply("pl", "<m>Witaj</m>");
  auto client = Client(server_->Config());
  ASSERT_TRUE(client);
  const std::string content = "Translate to pl without changing the html structure.\n\n<m>Hello & \"you\"</m>\n";

  auto reply = client->Translate(content);

  ASSERT_TRUE(reply) << reply.error().Message();
  // The reply is the whole message in text form, not just the translated text.
  EXPECT_EQ(*reply, R"(translations { translated_text: "<m>Witaj</m>" } language_code: "pl")");
  EXPECT_EQ(server_->LastRequest(), content);
  // Parent and dataset that are not set arrive as empty fields.
  EXPECT_EQ(server_->LastRequestFields(), "parent=\ndataset=\nrequest_id=\n");
}

TEST_F(TranslationClientTest, SendsParentAndDatasetWhenSet) {
  server_->ScriptReply("de", "x");
  auto cfg = server_->Config();
  cfg.Parent = "projects/p/locations/us-central1";
  cfg.Dataset = "projects/p/locations/us-central1/adaptiveMtDatasets/d";
  auto client = Client(cfg);
  ASSERT_TRUE(client);

  ASSERT_TRUE(client->Translate("Translate to de now"));
  EXPECT_EQ(server_->LastRequestFields(), "parent=" + cfg.Parent + "\ndataset=" + cfg.Dataset + "\nrequest_id=\n");
}

// Proto3 strings are UTF-8 on the wire, so invalid bytes cannot arrive; the
// unit test of RenderTextFormat covers their escape.
TEST_F(TranslationClientTest, EscapesTheTranslatedText) {
  server_->ScriptReply("cs", "<img alt=\"a\\b\"></img>\n\r\t\x01\x7f'\xc2\x85€");
  auto client = Client(server_->Config());
  ASSERT_TRUE(client);

  auto reply = client->Translate("Translate to cs ...");

  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, R"(translations { translated_text: "<img alt=\"a\\b\"></img>\n\r\t\x01\x7f'\u0085€" })"
                    R"( language_code: "cs")");
}

TEST_F(TranslationClientTest, AnErrorStatusIsAnError) {
  server_->ScriptStatus("fr", grpc::StatusCode::UNAVAILABLE, "the model is resting");
  auto client = Client(server_->Config());
  ASSERT_TRUE(client);

  auto reply = client->Translate("Translate to fr please");

  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "rpc error: code = Unavailable desc = the model is resting");
}

TEST_F(TranslationClientTest, AKeyTheServiceDoesNotKnowIsRefused) {
  // With a reply scripted, an accepted key would give a translation, so the failure below comes
  // from the credentials.
  server_->ScriptReply("it", "ciao");
  auto cfg = server_->Config();
  cfg.CredentialsFile = server_->ForeignCredentials("foreign");
  ASSERT_NE(cfg.CredentialsFile, "");
  // Building the client succeeds even with this key; the refusal shows only at the call.
  auto client = Client(cfg);
  ASSERT_TRUE(client);

  auto reply = client->Translate("Translate to it hello");

  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Message(), StartsWith("rpc error: code = Unauthenticated desc = "));
}

TEST_F(TranslationClientTest, NewFailsOnBadSettings) {
  const auto dir = server_->Dir();
  // Each temporary stream is closed at the end of its statement, so the file is complete before
  // New reads it.
  std::ofstream(dir / "not-json.json") << "type: service_account";
  std::ofstream(dir / "other-type.json") << R"({"type":"impersonated_service_account"})";
  std::ofstream(dir / "no-key.json") << R"({"type":"service_account","client_email":"a@b"})";
  struct Case {
    std::string credentials;
    std::string roots;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing.json", "", "missing.json: No such file or directory"},
      {dir / "not-json.json", "", "not-json.json is not a JSON object"},
      {dir / "other-type.json", "", "unsupported credentials type impersonated_service_account"},
      {dir / "no-key.json", "", "not a valid service_account document"},
      {dir / "google-cred.json", dir / "missing.pem", "root certificates: cannot read"},
  };
  for (const auto& c : cases) {
    auto cfg = server_->Config();
    cfg.CredentialsFile = c.credentials;
    // An empty roots entry keeps the server's own root certificates, leaving the credentials as
    // the only bad setting.
    cfg.RootCerts = c.roots.empty() ? cfg.RootCerts : c.roots;
    auto client = TranslationClient::New(cfg, support::Families());
    // Fatal, since the next line reads the error, which exists only when New failed.
    ASSERT_FALSE(client) << c.message;
    EXPECT_THAT(client.error().Message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace korvo::productDescriptionService
