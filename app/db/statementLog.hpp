// The database layer's own log entries, on standard output:
//   "YYYY/MM/DD HH:MM:SS ERROR <error> [<ms>ms] [rows:<n>] <statement>"
// The statement is its text with "?" placeholders; bound values never reach
// this log. Each entry is one line written with a single write call, ending
// with request_id=... when written for a request; with JSON logs on, one
// JSON object instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace korvo::db {

// The entry of a statement that failed; a lookup that found no row did not.
void logFailedStatement(std::string_view error, std::chrono::nanoseconds elapsed, std::uint64_t rows,
                        std::string_view sql);

// An entry that is not about one statement, e.g. a failed connection.
void logFailure(std::string_view message);

}  // namespace korvo::db
