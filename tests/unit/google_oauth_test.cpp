// The consent address of Google sign-in and the HTTP client's time limit,
// against a peer that accepts a connection and never answers.
#include <gtest/gtest.h>

#include <chrono>

#include "../support/loopback.hpp"
#include "../support/parts.hpp"
#include "config/config.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/email.hpp"
#include "utils/httpClient/httpClient.hpp"

namespace korvo::authService {
namespace {

// Sets just the four Google settings and leaves the rest of the configuration at its defaults, so
// the address depends on the arguments alone.
std::string consentURL(std::string clientID, std::string redirect, std::vector<std::string> scopes,
                       std::string authURL) {
  config::Config cfg;
  cfg.OAuth.Google.ClientID = std::move(clientID);
  cfg.OAuth.Google.RedirectURL = std::move(redirect);
  cfg.OAuth.Google.Scopes = std::move(scopes);
  cfg.OAuth.Google.AuthURL = std::move(authURL);
  AuthService service(cfg, emailService::EmailService(cfg.Email, nullptr, support::LangsWithoutDatabase()),
                      accounts::AccountsRepo(nullptr, clock::SystemNow), support::LangsWithoutDatabase(),
                      clock::SystemNow, support::Families());
  // The blank in the state shows that it is escaped: it must arrive as "st+ate".
  return service.GetGoogleAuthURL("st ate");
}

TEST(GoogleOAuth, ConsentAddressCarriesExactlyTheConfiguredScopes) {
  // An empty redirect address drops redirect_uri altogether, whereas the empty client ID below
  // still yields "client_id=". Scopes are joined by a blank, which is written as "+".
  EXPECT_EQ(
      consentURL("id", "", {"openid", "email"}, "https://consent.test/auth"),
      "https://consent.test/auth?access_type=online&client_id=id&response_type=code&scope=openid+email&state=st+ate");
  // This address already has a query, so the parameters are appended with "&" instead of a second
  // "?".
  EXPECT_EQ(consentURL("", "https://a.test/cb?x=1", {"s"}, "https://c.test/a?hd=x"),
            "https://c.test/a?hd=x&access_type=online&client_id=&redirect_uri=https%3A%2F%2Fa.test%2Fcb%3Fx%3D1"
            "&response_type=code&scope=s&state=st+ate");
}

TEST(GoogleOAuth, StatesAreFreshHexTexts) {
  auto a = AuthService::GenerateOAuthState(), b = AuthService::GenerateOAuthState();
  // Either call can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  // 32 hex digits carry 16 bytes; the next check admits lowercase digits only.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(HttpClient, ASilentPeerFailsAtTheTimeLimit) {
  // Has to stay alive until Do returns, so that the port remains open for the whole call.
  test::Listener listener;

  httpClient::Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/token";
  req.Timeout = std::chrono::milliseconds(300);
  // A timeout comes back as an error value, not an exception, and its text starts with the
  // client's own "http: " prefix.
  auto res = httpClient::Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("http: ")) << res.error().Message();
}

}  // namespace
}  // namespace korvo::authService
