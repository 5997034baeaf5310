/*
 * Brings a table to its definition in two phases. MigrateTable first has shapeOf read the present
 * columns and indexes, then runs the statements that changes derives from the difference. Since
 * changes only builds text, a table that needs nothing sees no altering statement. Names and types
 * go into that text as they stand, because a placeholder cannot hold an identifier.
 */
#include "db/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvo::db {
namespace {

// What the table holds now: its columns (with whether a date-time one
// lacks the millisecond precision) and the names of its indexes. No
// columns: there is no table.
struct Shape {
  struct Present {
    std::string name;
    // True for a DATETIME of any precision but 3, so a finer one such as 6 counts too.
    bool coarse = false;
  };
  std::vector<Present> columns;
  std::vector<std::string> indexes;
};

Result<Shape> shapeOf(Database& db, std::string_view table) {
  // For a column of another type DATETIME_PRECISION may be NULL, but false AND NULL is false, so
  // the second field is still 0.
  auto columns = db.Query(
      "SELECT COLUMN_NAME, DATA_TYPE = 'datetime' AND DATETIME_PRECISION <> 3 FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string(table)});
  if (!columns) return errors::Fail(columns.error());
  // STATISTICS has a row for each column of an index; DISTINCT reduces them to one per name.
  auto indexes = db.Query(
      "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string(table)});
  if (!indexes) return errors::Fail(indexes.error());
  Shape shape;
  for (const Row& row : *columns) shape.columns.push_back({row.Text(0), row.Bool(1)});
  for (const Row& row : *indexes) shape.indexes.push_back(row.Text(0));
  return shape;
}

// Existing indexes are recognised by this name alone, so a definition changed under the same name
// leaves the old index in place.
std::string indexName(std::string_view table, const Index& index) {
  return fmt::format("idx_{}_{}", table, index.name.empty() ? index.column : index.name);
}

// The statements that bring the table from shape to its definition; none
// when it is up to date.
std::vector<std::string> changes(std::string_view table, std::span<const Column> columns,
                                 std::span<const Index> indexes, const Shape& shape) {
  std::vector<std::string> statements;
  // A missing table is created whole, indexes included, so nothing is left to alter. IF NOT EXISTS
  // covers a table that appeared after the shape was read.
  if (shape.columns.empty()) {
    std::string definitions, keys;
    for (const auto& [name, type] : columns) definitions += fmt::format(", {} {}", name, type);
    for (const Index& index : indexes) {
      keys += fmt::format(", {}KEY {} ({})", index.unique ? "UNIQUE " : "", indexName(table, index), index.column);
    }
    statements.push_back(
        fmt::format("CREATE TABLE IF NOT EXISTS {} (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT{}, "
                    "PRIMARY KEY (id){}) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
                    "COLLATE=utf8mb4_unicode_ci",
                    table, definitions, keys));
    return statements;
  }
  // Columns are matched by name; apart from date-time precision, a differing type is left alone.
  // Columns the definition lacks are kept.
  for (const auto& [name, type] : columns) {
    auto present = std::find_if(shape.columns.begin(), shape.columns.end(),
                                [&](const Shape::Present& column) { return column.name == name; });
    if (present == shape.columns.end()) {
      statements.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}", table, name, type));
    } else if (present->coarse && type.starts_with("DATETIME(3)")) {
      // Date-time columns of an older table may lack the millisecond precision.
      statements.push_back(fmt::format("ALTER TABLE {} MODIFY COLUMN {} {}", table, name, type));
    }
  }
  // Indexes come after the columns, since one may cover a column added just above.
  for (const Index& index : indexes) {
    std::string name = indexName(table, index);
    if (std::find(shape.indexes.begin(), shape.indexes.end(), name) != shape.indexes.end()) continue;
    statements.push_back(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", index.unique ? "UNIQUE " : "", name,
                                     table, index.column));
  }
  return statements;
}

}  // namespace

Result<> MigrateTable(Database& db, std::string_view table, std::span<const Column> columns,
                      std::span<const Index> indexes) {
  auto shape = shapeOf(db, table);
  if (!shape) return errors::Fail(shape.error());
  // Stops at the first refused statement. Changes already made stay, and the next run reads the
  // shape again and goes on with what is still missing.
  for (const auto& sql : changes(table, columns, indexes, *shape)) {
    if (auto step = db.Exec(sql); !step) {
      return errors::Fail(
          Error::Wrap(fmt::format("table {} is not up to date and cannot be changed: %w", table), step.error()));
    }
  }
  return {};
}

}  // namespace korvo::db
