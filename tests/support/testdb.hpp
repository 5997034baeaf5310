// The test database server that scripts/test starts: its settings, taken
// from KORVO_TEST_DB_HOST, _PORT, _USER, _PASSWORD and _NAME, and fixture
// rows for the localization tables. Used by the integration and the
// end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "model/i18n.hpp"
#include "parts.hpp"
#include "service/langsService/service.hpp"
#include "utils/clock/clock.hpp"

namespace korvo::testdb {

inline constexpr const char* kNoServer =
    "KORVO_TEST_DB_HOST, KORVO_TEST_DB_PORT, KORVO_TEST_DB_USER, KORVO_TEST_DB_PASSWORD and KORVO_TEST_DB_NAME must "
    "name a running MariaDB server (scripts/test sets them)";

// The server's settings with the default pool limits; nothing when a
// variable is missing.
inline std::optional<config::DatabaseConfig> ConfigFromEnv() {
  const char* host = std::getenv("KORVO_TEST_DB_HOST");
  const char* port = std::getenv("KORVO_TEST_DB_PORT");
  const char* user = std::getenv("KORVO_TEST_DB_USER");
  const char* password = std::getenv("KORVO_TEST_DB_PASSWORD");
  const char* name = std::getenv("KORVO_TEST_DB_NAME");
  if (!host || !port || !user || !password || !name) return std::nullopt;
  config::DatabaseConfig cfg;
  cfg.Host = host;
  cfg.Port = std::atoll(port);
  cfg.User = user;
  cfg.Password = password;
  cfg.Name = name;
  cfg.MaxIdleConns = 10;
  cfg.MaxOpenConns = 100;
  cfg.ConnMaxLifetime = std::chrono::hours(1);
  return cfg;
}

// The test binary's handle on the test server, opened by the first call;
// nullptr when the settings are missing or the server does not answer.
inline db::Database* DB() {
  static std::unique_ptr<db::Database> db = [] {
    auto cfg = ConfigFromEnv();
    auto opened = cfg ? db::NewMySQLDB(*cfg, support::Families()) : errors::Fail(errors::Error(kNoServer));
    return opened ? std::move(*opened) : nullptr;
  }();
  return db.get();
}

// Repository and language service over DB(), as start-up builds them.
inline accounts::AccountsRepo Accounts() { return accounts::AccountsRepo(DB(), clock::SystemNow); }
inline const langsService::LangService& Langs() {
  static const langsService::LangService langs(langs::LangsRepo(DB()), {}, support::Families());
  return langs;
}

// DB(), and a fatal failure of the calling test when there is none.
inline void InitDatabaseFromEnv() {
  ASSERT_TRUE(ConfigFromEnv()) << kNoServer;
  ASSERT_NE(DB(), nullptr);
}

// A date and time of day as the C library takes them.
inline std::tm CivilTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

// A local date-time as the database layer reads it.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                                       std::chrono::microseconds frac = {}) {
  std::tm tm = CivilTime(year, month, day, hour, minute, second);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

// A UTC date-time, as the database layer writes and reads db::Utc times.
inline std::chrono::system_clock::time_point UtcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = CivilTime(year, month, day, hour, minute, second);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A fixture language. Its other columns are derived from the code (see
// FixtureLanguage); created_at is kCreatedAt, updated_at kUpdatedAt or NULL.
struct Lang {
  std::uint64_t id;
  std::string iso;
  bool isDefault = false;
  bool active = true;
  bool deleted = false;
  bool rtl = false;
  bool updated = false;
};

// A fixture translation; its scope and component are made by name.
struct Text {
  std::uint64_t lang;
  std::string scope;
  std::string component;
  std::string key;
  std::optional<std::string> data;
};

inline constexpr const char* kCreatedAt = "2024-05-06 07:08:09";
inline constexpr const char* kUpdatedAt = "2024-06-07 08:09:10";

// The column values a fixture language is stored with (the times aside).
inline model::Language FixtureLanguage(const Lang& l) {
  model::Language lang;
  lang.ID = l.id;
  lang.Name = "Language " + l.iso;
  lang.ISOCode = l.iso;
  lang.LangCode = l.iso + "-XY";
  lang.DateFormat = "dd/MM/yyyy " + l.iso;
  lang.DateFormatShort = "dd/MM " + l.iso;
  lang.RTL = l.rtl;
  lang.IsDefault = l.isDefault;
  lang.Active = l.active;
  lang.Flag = "flag-" + l.iso;
  return lang;
}

inline errors::Result<> Exec(db::Database& db, std::string_view sql, const std::vector<db::Param>& params = {}) {
  auto done = db.Exec(sql, params);
  if (!done) return errors::Fail(done.error());
  return {};
}

// Empties the four localization tables, children first, and inserts the
// fixture rows.
inline errors::Result<> SeedLocalization(db::Database& db, const std::vector<Lang>& langs,
                                         const std::vector<Text>& texts) {
  for (const char* table : {"korvo_translations", "korvo_components", "korvo_scopes", "korvo_language"}) {
    if (auto done = Exec(db, std::string("DELETE FROM ") + table); !done) return done;
  }
  for (const Lang& l : langs) {
    model::Language v = FixtureLanguage(l);
    auto done = Exec(db,
                     "INSERT INTO korvo_language (id, created_at, updated_at, deleted_at, name, iso_code, lang_code, "
                     "date_format, date_format_short, rtl, is_default, active, flag) "
                     "VALUES (?, ?, IF(?, ?, NULL), IF(?, NOW(), NULL), ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {v.ID, std::string(kCreatedAt), l.updated, std::string(kUpdatedAt), l.deleted, v.Name, v.ISOCode,
                      v.LangCode, v.DateFormat, v.DateFormatShort, v.RTL, v.IsDefault, v.Active, v.Flag});
    if (!done) return done;
  }
  for (const Text& t : texts) {
    for (auto [table, name] : {std::pair{"korvo_scopes", t.scope}, std::pair{"korvo_components", t.component}}) {
      if (auto done = Exec(db, std::string("INSERT IGNORE INTO ") + table + " (name) VALUES (?)", {name}); !done) {
        return done;
      }
    }
    db::Param data = t.data ? db::Param(*t.data) : db::Param(nullptr);
    auto done = Exec(db,
                     "INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data) "
                     "SELECT ?, s.id, c.id, ?, ? FROM korvo_scopes s JOIN korvo_components c ON c.name = ? "
                     "WHERE s.name = ?",
                     {t.lang, t.key, data, t.component, t.scope});
    if (!done) return done;
  }
  return {};
}

}  // namespace korvo::testdb
