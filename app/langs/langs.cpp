/*
 * Reads languages and translations from the database. The column lists below feed both the SELECT
 * texts and the code that fills records by position, so a list and its reader must change
 * together. Each public read takes a handle, runs its SQL and returns the first error it meets.
 * GetAllTranslations() joins in memory: it reads the translations, collects the distinct ids they
 * use, and fetches languages, scopes and components by those ids. GetTranslationsMarker() instead
 * condenses the same four tables into a short text that differs when their content does.
 */
#include "langs/langs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "db/handle.hpp"

namespace korvo::langs {
namespace {

using db::Param;
using db::Row;

// The columns each read takes, in the order the records are filled from.
constexpr std::array<std::string_view, 13> kLanguageColumns = {
    "id",          "created_at",        "updated_at", "deleted_at", "name",   "iso_code", "lang_code",
    "date_format", "date_format_short", "rtl",        "is_default", "active", "flag"};
constexpr std::array<std::string_view, 5> kTranslationColumns = {"lang_id", "scope_id", "component_id", "`key`",
                                                                 "data"};
constexpr std::array<std::string_view, 2> kNameColumns = {"id", "name"};

// Ends inside the WHERE clause, so callers narrow it by appending " AND ...". Soft-deleted
// languages are already left out.
const std::string& languageSelect() {
  static const std::string sql = fmt::format("SELECT {} FROM {} WHERE deleted_at IS NULL",
                                             fmt::join(kLanguageColumns, ", "), model::Language::TableName());
  return sql;
}

// "count:digest" of a table: its row count and the XOR of the first 64 bits
// of each row's MD5 over the given columns, each QUOTE()d so that no two
// different rows hash the same text (QUOTE(NULL) is the bare word NULL).
// An insert or a delete changes the count, an update the row's hash and so
// the XOR (but for a 2^-64 chance). The hash must not be linear: with the
// XOR of CRC32s, the same edit made in two rows of equal length cancels out.
template <size_t N>
std::string tableDigest(std::string_view table, const std::array<std::string_view, N>& columns) {
  std::vector<std::string> quoted;
  quoted.reserve(N);
  for (std::string_view column : columns) quoted.push_back(fmt::format("QUOTE({})", column));
  // 16 hex digits of the MD5 make 64 bits; CONV() writes them as decimal text and CAST() turns
  // that into the unsigned integer BIT_XOR() folds. XOR does not depend on row order, so no ORDER
  // BY is needed. An empty table gives "0:0".
  return fmt::format(
      "(SELECT CONCAT(COUNT(*), ':', BIT_XOR(CAST(CONV(LEFT(MD5(CONCAT_WS(',', {})), 16), 16, 10) AS UNSIGNED))) "
      "FROM {})",
      fmt::join(quoted, ", "), table);
}

// One statement, so one consistent snapshot of the four tables.
const std::string& markerSelect() {
  // The digests have no WHERE clause and cover deleted_at, so soft-deleting a language changes the
  // marker although its row count stays the same.
  static const std::string sql = fmt::format(
      "SELECT CONCAT_WS(' ', {}, {}, {}, {})", tableDigest(model::Translation::TableName(), kTranslationColumns),
      tableDigest(model::Language::TableName(), kLanguageColumns), tableDigest(model::Scope::TableName(), kNameColumns),
      tableDigest(model::Component::TableName(), kNameColumns));
  return sql;
}

// The positions are those of kLanguageColumns, so a column inserted in the middle shifts every
// index after it. GetLanguages() selects extra columns behind these, which this function ignores.
model::Language languageFrom(const Row& row) {
  model::Language lang;
  lang.ID = row.Uint(0);
  // A NULL creation time becomes a default Time, while the two times below take whatever TimeAt()
  // returns.
  lang.CreatedAt = row.TimeAt(1).value_or(model::Time{});
  lang.UpdatedAt = row.TimeAt(2);
  lang.DeletedAt = row.TimeAt(3);
  lang.Name = row.Text(4);
  lang.ISOCode = row.Text(5);
  lang.LangCode = row.Text(6);
  lang.DateFormat = row.Text(7);
  lang.DateFormatShort = row.Text(8);
  lang.RTL = row.Bool(9);
  lang.IsDefault = row.Bool(10);
  lang.Active = row.Bool(11);
  lang.Flag = row.Text(12);
  return lang;
}

// The lowest-id language matching an optional condition.
Result<model::Language> firstLanguage(db::Database* handle, std::string_view condition,
                                      const std::vector<Param>& params) {
  auto db = db::Handle(handle);
  if (!db) return errors::Fail(db.error());
  std::string sql = languageSelect();
  // The condition becomes part of the SQL text, so it must be fixed text with its values passed in
  // params, one for each "?".
  if (!condition.empty()) sql.append(" AND ").append(condition);
  sql += " ORDER BY id LIMIT 1";
  auto row = (*db)->First(sql, params);
  if (!row) return errors::Fail(row.error());
  return languageFrom(*row);
}

// "?, ?, ?" for n values.
std::string placeholders(size_t n) {
  std::string out;
  // For n = 0 the result is empty and "IN ()" is not valid MySQL, so byIds() must be given at
  // least one id.
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Reads the rows of a table by the distinct ids in use, keyed by id.
template <typename Record, typename Make>
Result<std::unordered_map<std::uint64_t, Record>> byIds(db::Database& db, std::string_view select,
                                                        const std::vector<std::uint64_t>& ids, Make make) {
  std::vector<Param> params(ids.begin(), ids.end());
  // select is itself a format string whose single "{}" receives the placeholders: three ids turn
  // "IN ({})" into "IN (?, ?, ?)". Any other brace in it would be read as formatting too. It is
  // built at run time, hence fmt::runtime.
  auto rows = db.Query(fmt::format(fmt::runtime(select), placeholders(ids.size())), params);
  if (!rows) return errors::Fail(rows.error());
  std::unordered_map<std::uint64_t, Record> out;
  for (const Row& row : *rows) {
    Record record = make(row);
    out.emplace(record.ID, std::move(record));
  }
  return out;
}

std::vector<std::uint64_t> distinct(const std::vector<model::Translation>& list,
                                    std::uint64_t model::Translation::*field) {
  std::vector<std::uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& t : list) ids.push_back(t.*field);
  // unique() removes only neighbouring duplicates, so the ids are sorted first: 3, 1, 3 becomes 1,
  // 3. This keeps the IN list as long as the number of different ids, not of translations.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The rows of a scope or component table by ids; "{}" stands for the ids' placeholders.
std::string namedSelect(std::string_view table) {
  // The doubled braces come out of this format call as a literal "{}", which byIds() fills in its
  // own call.
  return fmt::format("SELECT {} FROM {} WHERE id IN ({{}})", fmt::join(kNameColumns, ", "), table);
}

template <typename Record>
Record named(const Row& row) {
  // Filled by position, so the record's first two members must match the id and name order of
  // kNameColumns.
  return Record{row.Uint(0), row.Text(1)};
}

}  // namespace

Result<std::vector<model::Language>> LangsRepo::GetActive() const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  auto rows = (*db)->Query(languageSelect() + " AND active = ?", {true});
  if (!rows) return errors::Fail(rows.error());
  std::vector<model::Language> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(languageFrom(row));
  return out;
}

Result<std::vector<LanguageRow>> LangsRepo::GetLanguages(std::string_view code) const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  // The database does the three comparisons, so iso_code is matched under the column's own
  // collation. Their placeholders come before the rest of the statement and take the parameters in
  // the order code, default, active.
  static const std::string sql =
      fmt::format("SELECT {}, iso_code = ?, is_default = ?, active = ? FROM {} WHERE deleted_at IS NULL ORDER BY id",
                  fmt::join(kLanguageColumns, ", "), model::Language::TableName());
  // Comparing with NULL yields NULL in SQL, so with an empty code no row compares equal, not even
  // one whose iso_code is empty.
  Param asked = code.empty() ? Param(nullptr) : Param(std::string(code));
  auto rows = (*db)->Query(sql, {asked, true, true});
  if (!rows) return errors::Fail(rows.error());
  std::vector<LanguageRow> out;
  out.reserve(rows->size());
  // The 13 language columns take positions 0 to 12, so the comparison results stand at 13, 14 and
  // 15.
  constexpr size_t flags = kLanguageColumns.size();
  for (const Row& row : *rows) {
    out.push_back(LanguageRow{languageFrom(row), row.Bool(flags), row.Bool(flags + 1), row.Bool(flags + 2)});
  }
  return out;
}

Result<model::Language> LangsRepo::GetDefault() const { return firstLanguage(db_, "is_default = ?", {true}); }

Result<model::Language> LangsRepo::GetByISOCode(std::string_view code) const {
  // Without a code the answer is the lowest-id language that is not deleted, whether or not it is
  // active or the default.
  if (code.empty()) return firstLanguage(db_, "", {});
  return firstLanguage(db_, "iso_code = ?", {std::string(code)});
}

Result<model::Language> LangsRepo::GetById(std::uint64_t id) const {
  // Id 0 means no particular language and gets the same fallback as an empty code in
  // GetByISOCode().
  if (id == 0) return firstLanguage(db_, "", {});
  return firstLanguage(db_, "id = ?", {id});
}

Result<std::vector<model::Translation>> LangsRepo::GetAllTranslations() const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  auto rows = (*db)->Query(
      fmt::format("SELECT {} FROM {}", fmt::join(kTranslationColumns, ", "), model::Translation::TableName()));
  if (!rows) return errors::Fail(rows.error());
  std::vector<model::Translation> list;
  list.reserve(rows->size());
  for (const Row& row : *rows) {
    model::Translation t;
    t.LangID = row.Uint(0);
    t.ScopeID = row.Uint(1);
    t.ComponentID = row.Uint(2);
    t.Key = row.Text(3);
    // A NULL leaves t.Data as it was constructed.
    if (!row.Null(4)) t.Data = row.Text(4);
    list.push_back(std::move(t));
  }
  // Needed before the lookups, because no translations means no ids and so an empty IN list.
  if (list.empty()) return list;

  // The appended "{}" is left for byIds() to fill. Since languageSelect() filters deleted rows,
  // the ids of soft-deleted languages come back without a record.
  auto languages = byIds<model::Language>(**db, languageSelect() + " AND id IN ({})",
                                          distinct(list, &model::Translation::LangID), languageFrom);
  if (!languages) return errors::Fail(languages.error());
  auto scopes = byIds<model::Scope>(**db, namedSelect(model::Scope::TableName()),
                                    distinct(list, &model::Translation::ScopeID), named<model::Scope>);
  if (!scopes) return errors::Fail(scopes.error());
  auto components = byIds<model::Component>(**db, namedSelect(model::Component::TableName()),
                                            distinct(list, &model::Translation::ComponentID), named<model::Component>);
  if (!components) return errors::Fail(components.error());

  for (auto& t : list) {
    // An id without a record does not drop the translation: it stays in the list with its ids set
    // and the matching member left as constructed. Each translation gets its own copy, since
    // several may share one record.
    if (auto it = languages->find(t.LangID); it != languages->end()) t.Lang = it->second;
    if (auto it = scopes->find(t.ScopeID); it != scopes->end()) t.Scope = it->second;
    if (auto it = components->find(t.ComponentID); it != components->end()) t.Component = it->second;
  }
  return list;
}

Result<std::string> LangsRepo::GetTranslationsMarker() const {
  auto db = db::Handle(db_);
  if (!db) return errors::Fail(db.error());
  // The statement selects only subqueries over aggregates, so it yields exactly one row even when
  // all four tables are empty.
  auto row = (*db)->First(markerSelect());
  if (!row) return errors::Fail(row.error());
  return row->Text(0);
}

}  // namespace korvo::langs
