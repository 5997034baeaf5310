// Tables the server keeps for itself: created at start when missing, or
// brought up to date (columns, indexes, millisecond date-times), so that an
// older table from an earlier release keeps working. A table that is up to
// date already is only read (information_schema), never changed, so a
// database user without the right to create or alter tables can use the
// tables that db/schema.sql made for it.
#pragma once

#include <span>
#include <string_view>

#include "db/mariadb.hpp"

namespace korvo::db {

struct Column {
  std::string_view name;
  std::string_view type;  // as in CREATE TABLE, e.g. "DATETIME(3) NOT NULL"
};

// An index on one column, named idx_<table>_<column>; or on several
// ("a, b"), named idx_<table>_<name>.
struct Index {
  std::string_view column;
  bool unique = false;
  std::string_view name = {};
};

// The table with an auto-increment BIGINT UNSIGNED id as its primary key,
// the columns and the indexes: what is missing is added, and a DATETIME(3)
// column of another precision is changed to its type. Error: "table %s is
// not up to date and cannot be changed: %w" when a change is refused.
Result<> MigrateTable(Database& db, std::string_view table, std::span<const Column> columns,
                      std::span<const Index> indexes);

}  // namespace korvo::db
