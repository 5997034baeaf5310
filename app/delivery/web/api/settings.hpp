// GET /api/v1/settings: the public settings the front end needs before
// anyone signs in. No secret of the configuration is part of the answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"
#include "delivery/web/router.hpp"
#include "utils/version/version.hpp"

namespace korvo::api {

struct AppSettings {
  std::string Name, Environment, BaseURL, PasswordRegex;
};
struct ServerSettings {
  std::int64_t Port = 0;
  std::string Host;
};
struct AuthSettings {
  std::int64_t JWTExpiration = 0, RefreshExpiration = 0;
};
struct FeatureFlags {
  bool EmailEnabled = false, OAuthGoogle = false;
};
struct SettingsResponse {
  AppSettings App;
  ServerSettings Server;
  AuthSettings Auth;
  FeatureFlags Features;
  version::Info Version;
};

void to_json(nlohmann::ordered_json& j, const SettingsResponse& s);

class SettingsHandler {
 public:
  void InitSettings(const web::Group& api, const config::Config& cfg) const;
  web::Handler GetSettings(const config::Config& cfg) const;
};

}  // namespace korvo::api
