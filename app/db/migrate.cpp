/*
 * Turns the column and index lists of one table into SQL and runs it in order: create the table,
 * add missing columns, add missing indexes (which need those columns), then correct date-time
 * precision. The first error ends the run with the earlier steps applied; a later call can start
 * over, since those steps skip what exists. Names and types go into the SQL text as given.
 */
#include "db/migrate.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace korvo::db {
namespace {

Result<> exec(Database& db, const std::string& sql) {
  auto done = db.Exec(sql);
  if (!done) return errors::Fail(done.error());
  return {};
}

}  // namespace

Result<> MigrateTable(Database& db, std::string_view table, std::span<const Column> columns,
                      std::span<const Index> indexes) {
  std::string definitions;
  std::string additions;
  for (const auto& [name, type] : columns) {
    // Each definition starts with a comma because it follows the id column; the ALTER list has
    // nothing before it, so its first entry gets none.
    definitions += fmt::format(", {} {}", name, type);
    additions += fmt::format("{}ADD COLUMN IF NOT EXISTS {} {}", additions.empty() ? "" : ", ", name, type);
  }
  std::string keys;
  std::vector<std::string> statements;
  for (const Index& index : indexes) {
    keys += fmt::format(", {}KEY idx_{}_{} ({})", index.unique ? "UNIQUE " : "", table, index.column, index.column);
  }
  statements.push_back(fmt::format("CREATE TABLE IF NOT EXISTS {} (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT{}, "
                                   "PRIMARY KEY (id){}) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
                                   "COLLATE=utf8mb4_unicode_ci",
                                   table, definitions, keys));
  statements.push_back(fmt::format("ALTER TABLE {} {}", table, additions));
  for (const Index& index : indexes) {
    statements.push_back(fmt::format("CREATE {}INDEX IF NOT EXISTS idx_{}_{} ON {} ({})", index.unique ? "UNIQUE " : "",
                                     table, index.column, table, index.column));
  }
  for (const auto& sql : statements) {
    if (auto step = exec(db, sql); !step) return step;
  }
  // Date-time columns of an older table may lack the millisecond precision.
  auto coarse = db.Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "AND DATA_TYPE = 'datetime' AND DATETIME_PRECISION <> 3",
      {std::string(table)});
  if (!coarse) return errors::Fail(coarse.error());
  for (const Row& row : *coarse) {
    // Only a listed column is modified; one that the table has beyond the list keeps its
    // precision.
    for (const auto& [name, type] : columns) {
      if (row.Text(0) != name) continue;
      if (auto step = exec(db, fmt::format("ALTER TABLE {} MODIFY COLUMN {} {}", table, name, type)); !step) {
        return step;
      }
    }
  }
  return {};
}

}  // namespace korvo::db
