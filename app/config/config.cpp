#include "config/config.hpp"

#include <fmt/format.h>

#include "config/dotenv.hpp"
#include "config/checks.hpp"

namespace korvo::config {
namespace {

template <SectionRecord S>
void loadSection(S& section, Faults& faults) {
  Faults found = loadStruct(section);
  faults.insert(faults.end(), found.begin(), found.end());
}

}  // namespace

std::string DatabaseConfig::GetDSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port,
                     Name);
}

Loaded load() {
  Loaded loaded;
  Merged dotenv = MergeDotenvFile(".env");
  loaded.dotenvFound = dotenv.found;
  loaded.faults = std::move(dotenv.faults);
  Config& cfg = loaded.cfg;
  loadSection(cfg.Database, loaded.faults);
  loadSection(cfg.Server, loaded.faults);
  loadSection(cfg.Auth, loaded.faults);
  loadSection(cfg.OAuth.Google, loaded.faults);
  loadSection(cfg.App, loaded.faults);
  loadSection(cfg.Email, loaded.faults);
  loadSection(cfg.I18n, loaded.faults);
  loadSection(cfg.Pdf, loaded.faults);
  loadSection(cfg.Translate, loaded.faults);
  Faults refused = Check(cfg);
  loaded.faults.insert(loaded.faults.end(), refused.begin(), refused.end());
  loaded.warnings = Warnings(cfg);
  return loaded;
}

}  // namespace korvo::config
