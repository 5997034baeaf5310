/*
 * Builds the whole settings record in one pass, and the database connection string from its
 * section. Faults from every step gather in one list, in the order the steps run.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include "config/checks.hpp"
#include "config/dotenv.hpp"

namespace korvo::config {

std::string DatabaseConfig::GetDSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password, Host, Port, Name);
}

Loaded load() {
  Loaded loaded;
  // Must precede the loadStruct calls, which read the variables it sets.
  Merged dotenv = MergeDotenvFile(".env");
  loaded.dotenvFound = dotenv.found;
  loaded.faults = std::move(dotenv.faults);
  Config& cfg = loaded.cfg;
  Append(loaded.faults, loadStruct(cfg.Database));
  Append(loaded.faults, loadStruct(cfg.Server));
  Append(loaded.faults, loadStruct(cfg.Auth));
  Append(loaded.faults, loadStruct(cfg.OAuth.Google));
  Append(loaded.faults, loadStruct(cfg.App));
  Append(loaded.faults, loadStruct(cfg.Email));
  Append(loaded.faults, loadStruct(cfg.I18n));
  Append(loaded.faults, loadStruct(cfg.Pdf));
  Append(loaded.faults, loadStruct(cfg.Translate));
  Append(loaded.faults, loadStruct(cfg.Products));
  // Runs even after faults, once the sections it reads are filled.
  Append(loaded.faults, Check(cfg));
  loaded.warnings = Warnings(cfg);
  return loaded;
}

}  // namespace korvo::config
