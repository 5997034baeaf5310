/*
 * Builds the settings record from the environment. Problems are logged and never returned, so the
 * caller gets a record even when some sections are only partly filled.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include "config/dotenv.hpp"
#include "utils/log/log.hpp"

namespace korvo::config {
namespace {

// Logs a section that does not convert; the sections before and after it
// load all the same.
template <SectionRecord S>
void loadSection(S& section, std::string_view what) {
  if (auto loaded = loadEnv(&section); !loaded) {
    log::Error(fmt::format("not possible to load env variables for {} : {}", what, loaded.error().Message()));
  }
}

}  // namespace

std::string DatabaseConfig::GetDSN() const {
  // Values go in as stored: without DB_PORT the port reads 0. SSLMode and FallbackHosts play no
  // part here.
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port,
                     Name);
}

Config load() {
  Config cfg;
  // Must come before the sections, which read only the process environment. A failed merge leaves
  // them the variables already set and the defaults.
  if (auto merged = MergeDotenvFile(".env"); !merged) {
    log::Error("not possible to load env: " + merged.error().Message());
  }
  loadSection(cfg.Database, "database");
  loadSection(cfg.Server, "server");
  loadSection(cfg.Auth, "auth");
  loadSection(cfg.OAuth.Google, "oauth google");
  loadSection(cfg.App, "app");
  loadSection(cfg.Email, "email");
  loadSection(cfg.I18n, "i18n");
  loadSection(cfg.Pdf, "pdf");
  loadSection(cfg.Translate, "translate");
  return cfg;
}

}  // namespace korvo::config
