// One result row of a statement and the decoding of its columns. The server
// sends every column as text (or NULL); the accessors convert it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo::db {

using Time = std::chrono::system_clock::time_point;

// A time written to, or read from, a DATETIME column as UTC. Times that
// instances compare with each other (due times, leases, deadlines, expiries
// of shared rows) go as Utc, so that no instance's time zone or
// daylight-saving change moves them; a plain Time is the local date-time.
struct Utc {
  Time at;
};

// One result row; every column arrives as text (or NULL) and is converted by
// the accessors. Date-times are read as local time, or as UTC by UtcAt.
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}

  size_t Size() const { return cells_.size(); }
  bool Null(size_t col) const { return !cells_.at(col).has_value(); }
  // The column's text; "" for NULL.
  const std::string& Text(size_t col) const;
  // Numbers and booleans; 0 / false for NULL or unparsable text.
  std::int64_t Int(size_t col) const;
  std::uint64_t Uint(size_t col) const;
  bool Bool(size_t col) const;
  // A DATE, DATETIME or TIMESTAMP column; empty for NULL.
  std::optional<Time> TimeAt(size_t col) const;
  // The same for a column written as Utc.
  std::optional<Time> UtcAt(size_t col) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

}  // namespace korvo::db
