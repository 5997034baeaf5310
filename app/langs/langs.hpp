// The language repository: the read queries on the localization tables.
//
// Every query on korvo_language skips soft-deleted rows. The single-language
// look-ups take the lowest id, fail with db::ErrRecordNotFound when nothing
// matches, and add no condition for an empty code or an id of 0 (so they
// then yield the lowest-id language). Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/mariadb.hpp"
#include "model/i18n.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::langs {

using errors::Result;

// A language as the request's language step and the list of active languages
// see it: which of their conditions it meets, each decided by the database
// exactly as the single look-ups and GetActive decide it.
struct LanguageRow {
  model::Language lang;
  bool matchesCode = false;  // iso_code equals the code asked for
  bool isDefault = false;
  bool active = false;
};

class LangsRepo {
 public:
  // db may be absent: every operation then fails with db::ErrNoDatabase.
  explicit LangsRepo(db::Database* db) : db_(db) {}

  // Active languages, in the database's order; an empty list when none.
  Result<std::vector<model::Language>> GetActive() const;
  // Every translation with its scope, component and (unless soft-deleted)
  // language filled.
  Result<std::vector<model::Translation>> GetAllTranslations() const;
  // The default language; an inactive one still counts.
  Result<model::Language> GetDefault() const;
  Result<model::Language> GetByISOCode(std::string_view code) const;
  Result<model::Language> GetById(std::uint64_t id) const;
  // Every language, lowest id first, in one read: what a request needs to
  // choose its language (by id, by code, the default) and to list the active
  // ones. An empty code matches none.
  Result<std::vector<LanguageRow>> GetLanguages(std::string_view code) const;
  // A short text that changes whenever a row that GetAllTranslations reads
  // is inserted, changed or deleted: per table the row count and a digest of
  // every row's columns (an update need not touch a time stamp, and a delete
  // may hit any row). One query; it reads the four tables in full on the
  // server.
  Result<std::string> GetTranslationsMarker() const;

 private:
  db::Database* db_;
};

}  // namespace korvo::langs
