#include "db/statementLog.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <iterator>

namespace korvo::db {
namespace {

void startEntry(fmt::memory_buffer& out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::format_to(std::back_inserter(out), "{:%Y/%m/%d %H:%M:%S} ERROR ", local);
}

// Appends text with its line breaks turned into blanks, so that an entry
// stays one line even for a statement written over several lines.
void appendOneLine(fmt::memory_buffer& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

void writeEntry(fmt::memory_buffer& out) {
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logFailedStatement(std::string_view error, std::chrono::nanoseconds elapsed, std::uint64_t rows,
                        std::string_view sql) {
  fmt::memory_buffer out;
  startEntry(out);
  appendOneLine(out, error);
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  fmt::format_to(std::back_inserter(out), " [{:.3f}ms] [rows:{}] ", ms, rows);
  appendOneLine(out, sql);
  writeEntry(out);
}

void logFailure(std::string_view message) {
  fmt::memory_buffer out;
  startEntry(out);
  appendOneLine(out, message);
  writeEntry(out);
}

}  // namespace korvo::db
