/*
 * Formats the database layer's error entries and writes them to standard output. Both loggers
 * first check for JSON mode and hand over to the JSON writer; otherwise they build the entry in a
 * memory buffer, from the stamp to the closing line break, and write it in one go.
 */
#include "db/statementLog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <iterator>

#include "utils/log/log.hpp"

namespace korvo::db {
namespace {

// No blank is put between the stamp and the level, so the stamp has to end with its own.
void startEntry(fmt::memory_buffer& out) {
  out.append(log::Stamp());
  out.append(std::string_view("ERROR "));
}

// Appends text with its line breaks turned into blanks, so that an entry
// stays one line even for a statement written over several lines.
void appendOneLine(fmt::memory_buffer& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// Must come last: it adds the request id, if there is one, and ends the line.
void writeEntry(fmt::memory_buffer& out) {
  if (std::string_view id = log::CurrentRequestID(); !id.empty()) {
    out.append(std::string_view(" request_id="));
    out.append(id);
  }
  out.push_back('\n');
  log::WriteAll(STDOUT_FILENO, std::string_view(out.data(), out.size()));
}

}  // namespace

void logFailedStatement(std::string_view error, std::chrono::nanoseconds elapsed, std::uint64_t rows,
                        std::string_view sql) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (log::JSON()) {
    // Named locals keep the formatted numbers alive until the JSON call returns.
    std::string duration = fmt::format("{:.3f}", ms);
    std::string count = std::to_string(rows);
    return log::WriteJSON(STDOUT_FILENO, "error", error,
                          {{"duration_ms", duration}, {"rows", count}, {"statement", sql}});
  }
  fmt::memory_buffer out;
  startEntry(out);
  appendOneLine(out, error);
  fmt::format_to(std::back_inserter(out), " [{:.3f}ms] [rows:{}] ", ms, rows);
  appendOneLine(out, sql);
  writeEntry(out);
}

void logFailure(std::string_view message) {
  if (log::JSON()) return log::WriteJSON(STDOUT_FILENO, "error", message, {});
  fmt::memory_buffer out;
  startEntry(out);
  appendOneLine(out, message);
  writeEntry(out);
}

}  // namespace korvo::db
