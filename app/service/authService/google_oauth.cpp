// Sign-in with a Google account: the OAuth 2.0 authorization-code flow
// against the endpoints of the settings, then the account found, linked or
// made for the Google profile.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/mariadb.hpp"
#include "service/authService/auth.hpp"
#include "service/authService/metrics.hpp"
#include "utils/httpClient/httpClient.hpp"
#include "utils/random/random.hpp"
#include "utils/responseErrors/response_errors.hpp"
#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

void countGoogleExchange(const Metrics& families, GoogleStep step, bool ok) {
  families.googleExchanges.Inc(metrics::Series(step));
  if (!ok) families.googleFailures.Inc(metrics::Series(step));
}

using errors::Fail;
using nlohmann::json;

// Each call to Google may take this long, so a silent peer cannot hold a
// request for good.
constexpr std::chrono::seconds kGoogleTimeout{30};
// Used when the settings list no scopes. The e-mail scope matters most: HandleGoogleCallback
// refuses a profile whose address is missing or not verified.
constexpr const char* kDefaultScopes[] = {"https://www.googleapis.com/auth/userinfo.email",
                                          "https://www.googleapis.com/auth/userinfo.profile"};

// A peer's text in one of our error messages: one line, not too long.
std::string excerpt(std::string_view reply) {
  std::string out;
  // The cut counts bytes, not characters. A line break in the reply becomes a space, so "a\nb" is
  // reported as "a b".
  for (char ch : reply.substr(0, 200)) out += text::IsControl(ch) ? ' ' : ch;
  return out;
}

// The JSON object of an answer body; a decode error otherwise.
Result<json> objectOf(std::string_view body) {
  // With exceptions switched off here, malformed text comes back as a discarded value, which has
  // to be tested before anything else is asked of it.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return Fail(Error("invalid character in JSON answer: " + excerpt(body)));
  if (!value.is_object()) return Fail(Error("JSON answer is not an object"));
  return value;
}

// The profile's fields; a known key with a value of another type fails the
// decoding, unknown keys are ignored.
Result<view::GoogleUserInfo> profileFrom(const json& j) {
  view::GoogleUserInfo info;
  std::pair<const char*, std::string*> texts[] = {{"id", &info.ID},
                                                  {"email", &info.Email},
                                                  {"name", &info.Name},
                                                  {"given_name", &info.GivenName},
                                                  {"family_name", &info.FamilyName},
                                                  {"picture", &info.Picture},
                                                  {"locale", &info.Locale}};
  for (auto [key, field] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error(std::string("cannot decode user info field ") + key));
    *field = it->get<std::string>();
  }
  if (auto it = j.find("verified_email"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error("cannot decode user info field verified_email"));
    info.VerifiedEmail = it->get<bool>();
  }
  return info;
}

}  // namespace

// The state is not kept here, and HandleGoogleCallback receives only the code, so the caller has
// to remember the state and compare it with the one that comes back.
Result<std::string> AuthService::GenerateOAuthState() { return random::Hex(16); }

config::GoogleOAuthConfig AuthService::googleOAuthConfig() const {
  config::GoogleOAuthConfig oauth = cfg_.OAuth.Google;
  // The defaults go into a copy; the shared settings stay as they were loaded.
  if (oauth.Scopes.empty()) oauth.Scopes.assign(std::begin(kDefaultScopes), std::end(kDefaultScopes));
  return oauth;
}

std::string AuthService::GetGoogleAuthURL(std::string_view state) const {
  config::GoogleOAuthConfig oauth = googleOAuthConfig();
  std::string scopes;
  for (const auto& scope : oauth.Scopes) scopes += (scopes.empty() ? "" : " ") + scope;
  std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                             {"client_id", oauth.ClientID},
                                                             {"scope", scopes},
                                                             {"state", std::string(state)},
                                                             {"access_type", "online"}};
  if (!oauth.RedirectURL.empty()) params.emplace_back("redirect_uri", oauth.RedirectURL);
  char joiner = oauth.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return oauth.AuthURL + joiner + httpClient::FormEncode(std::move(params));
}

Result<std::string> AuthService::exchangeCode(const config::GoogleOAuthConfig& oauth, std::string_view code) const {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", std::string(code)},
                                                           {"client_id", oauth.ClientID},
                                                           {"client_secret", oauth.ClientSecret}};
  // OAuth wants the same redirect_uri here as in the consent request, so this condition and value
  // must stay in step with GetGoogleAuthURL.
  if (!oauth.RedirectURL.empty()) form.emplace_back("redirect_uri", oauth.RedirectURL);
  httpClient::Request req;
  req.Method = "POST";
  req.URL = oauth.TokenURL;
  req.Headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  req.Body = httpClient::FormEncode(std::move(form));
  req.Timeout = kGoogleTimeout;
  auto res = httpClient::Do(req);
  if (!res) return Fail(res.error());
  // A refusal is reported with its status and the start of its body, before any attempt to read it
  // as JSON.
  if (res->Status < 200 || res->Status > 299) {
    return Fail(Error(fmt::format("oauth2: cannot fetch token: {}: {}", res->Status, excerpt(res->Body))));
  }
  auto answer = objectOf(res->Body);
  if (!answer) return Fail(answer.error());
  auto token = answer->find("access_token");
  // The order of the tests matters: the iterator may be dereferenced only after the end check, and
  // get would throw on a value that is not a string.
  if (token == answer->end() || !token->is_string() || token->get<std::string>().empty()) {
    return Fail(Error("oauth2: server response missing access_token"));
  }
  return token->get<std::string>();
}

Result<view::GoogleUserInfo> AuthService::fetchGoogleUserInfo(std::string_view accessToken) const {
  httpClient::Request req;
  req.URL = cfg_.OAuth.Google.UserInfoURL;
  req.Headers = {"Authorization: Bearer " + std::string(accessToken)};
  req.Timeout = kGoogleTimeout;
  auto res = httpClient::Do(req);
  if (!res) return Fail(res.error());
  auto answer = objectOf(res->Body);
  if (!answer) return Fail(answer.error());
  return profileFrom(*answer);
}

Result<SignIn> AuthService::HandleGoogleCallback(std::string_view code) const {
  config::GoogleOAuthConfig oauth = googleOAuthConfig();
  auto token = exchangeCode(oauth, code);
  countGoogleExchange(metrics_, GoogleStep::Token, token.has_value());
  if (!token) return Fail(Error::Wrap("failed to exchange code: %w", token.error()));
  auto info = fetchGoogleUserInfo(*token);
  countGoogleExchange(metrics_, GoogleStep::UserInfo, info.has_value());
  if (!info) return Fail(Error::Wrap("failed to fetch user info: %w", info.error()));
  if (!info->VerifiedEmail) return Fail(responseErrors::ErrEmailNotVerified);
  // A profile without an id or with an address no account may have signs
  // in to nothing: it would match or make the wrong account.
  if (info->ID.empty()) return Fail(Error("failed to fetch user info: the profile has no id"));
  if (auto valid = validateEmail(info->Email); !valid) return Fail(valid.error());
  auto account = findOrCreateGoogleUser(*info);
  if (!account) return Fail(account.error());
  account->LastLoginAt = now_();
  (void)repo_.SaveLastLogin(account->ID, *account->LastLoginAt);
  return signIn(*account);
}

Result<model::Customer> AuthService::findOrCreateGoogleUser(const view::GoogleUserInfo& info) const {
  // A blocked account stays blocked and unchanged, and signs in as little
  // as with its password.
  if (auto known = repo_.FindCustomer(accounts::CustomerKey::GoogleID, info.ID)) {
    if (!known->IsActive) return Fail(responseErrors::ErrUserInactive);
    known->AvatarURL = info.Picture;
    (void)repo_.SaveAvatar(known->ID, known->AvatarURL);
    return *known;
  }
  // The account the unique index would take for the address: the address
  // itself, or a spelling that only the collation folds onto it.
  if (auto holder = repo_.FindCustomer(accounts::CustomerKey::CollatedEmail, info.Email)) {
    if (!holder->IsActive) return Fail(responseErrors::ErrUserInactive);
    bool sameAddress = text::EqualFoldASCII(holder->Email, info.Email);
    if (!sameAddress && holder->EmailVerified) return Fail(responseErrors::ErrEmailExists);
    return linkGoogleUser(std::move(*holder), info, sameAddress);
  }
  model::Customer account;
  account.Email = info.Email;
  account.FirstName = info.GivenName;
  account.LastName = info.FamilyName;
  account.Role = model::RoleUser;
  account.Provider = model::ProviderGoogle;
  account.ProviderID = info.ID;
  account.AvatarURL = info.Picture;
  account.IsActive = true;
  account.EmailVerified = true;
  account.Lang = "en";
  if (auto created = repo_.CreateCustomer(account); !created) {
    // A registration or another sign-in stored the address meanwhile.
    if (Is(created.error(), db::ErrDuplicateKey)) return Fail(responseErrors::ErrEmailExists);
    return Fail(Error::Wrap("failed to create user: %w", created.error()));
  }
  (void)email_.SendNewUserAdminNotification(info.Email, info.Name, cfg_.App.BaseURL);
  return account;
}

Result<model::Customer> AuthService::linkGoogleUser(model::Customer account, const view::GoogleUserInfo& info,
                                                    bool sameAddress) const {
  // The profile's language, reduced to its primary subtag ("pt-BR": "pt").
  auto lang = knownLanguage(std::string_view(info.Locale).substr(0, info.Locale.find_first_of("-_")));
  std::string profileLang = lang ? *lang : std::string("en");
  accounts::GoogleLink link{info.ID, info.Picture, info.Email, info.GivenName, info.FamilyName, profileLang};
  // An account that takes the profile's address must still be unconfirmed
  // when the statement runs; a failed link signs in to nothing, since the
  // registrant's password would stay.
  auto linked = repo_.LinkGoogle(account.ID, link, !sameAddress);
  if (!linked) return Fail(Error::Wrap("failed to link account: %w", linked.error()));
  if (!*linked && !sameAddress) return Fail(responseErrors::ErrEmailExists);
  if (!account.EmailVerified) {
    (void)email_.SendNewUserAdminNotification(info.Email, info.Name, cfg_.App.BaseURL);
    // Whoever registered the address without its mailbox keeps no choice of theirs.
    account.Email = info.Email;
    account.FirstName = info.GivenName;
    account.LastName = info.FamilyName;
    account.Lang = profileLang;
    account.Password.clear();
    account.EmailVerificationToken.clear();
    account.EmailVerificationExpires.reset();
  }
  account.Provider = model::ProviderGoogle;
  account.ProviderID = info.ID;
  account.AvatarURL = info.Picture;
  account.EmailVerified = true;
  return account;
}

}  // namespace korvo::authService
