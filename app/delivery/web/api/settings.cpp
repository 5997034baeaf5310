/*
 * Serves a chosen part of the configuration as JSON. InitSettings registers the handler that
 * GetSettings builds; each request fills a SettingsResponse from the configuration, wraps it in
 * the response envelope and sends it through to_json.
 */
#include "delivery/web/api/settings.hpp"

#include "service/authService/auth.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/response/messages.hpp"
#include "utils/response/response.hpp"

namespace korvo::api {

// nlohmann finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsResponse; ordered_json keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const SettingsResponse& s) {
  j = {
      {"app",
       {{"name", s.App.Name},
        {"environment", s.App.Environment},
        {"base_url", s.App.BaseURL},
        {"password_regex", s.App.PasswordRegex}}},
      {"server", {{"port", s.Server.Port}, {"host", s.Server.Host}}},
      {"auth", {{"jwt_expiration", s.Auth.JWTExpiration}, {"refresh_expiration", s.Auth.RefreshExpiration}}},
      {"features", {{"email_enabled", s.Features.EmailEnabled}, {"oauth_google", s.Features.OAuthGoogle}}},
      {"version", s.Version},
  };
}

void SettingsHandler::InitSettings(const web::Group& api, const config::Config& cfg) const {
  api.Sub("/settings").Get("", GetSettings(cfg));
}

web::Handler SettingsHandler::GetSettings(const config::Config& cfg) const {
  // The handler holds cfg by reference and reads it on each request, so cfg must outlive the
  // route.
  return [&cfg](web::Ctx& c) -> web::Result<> {
    // The inner braces fill fields by position and must follow the structs' declaration order.
    // Google sign-in shows as enabled exactly when its client ID is non-empty.
    SettingsResponse settings{
        .App = {cfg.App.Name, cfg.App.Environment, cfg.App.BaseURL, std::string(authService::kPasswordPattern)},
        .Server = {cfg.Server.Port, cfg.Server.Host},
        .Auth = {cfg.Auth.JWTExpiration, cfg.Auth.RefreshExpiration},
        .Features = {cfg.Email.Enabled, !cfg.OAuth.Google.ClientID.empty()},
        .Version = version::GetInfo(),
    };
    auto envelope =
        response::Make(c, web::http::status::ok, response::GetNil(std::move(settings)),
                       response::GetNil<std::int64_t>(0), i18n::T_(c, response::ResponseMessage::MessageOk));
    c.JSON(web::http::status::ok, envelope);
    return {};
  };
}

}  // namespace korvo::api
