/*
 * Turns the text cells of a result row into numbers, booleans and times. The numeric accessors go
 * through Text, so a NULL becomes an empty string and then 0, while the two time accessors test
 * for NULL first and share one parser, told which time zone to use. Text that does not parse gives
 * 0 or an empty optional, not an error, so a caller that must tell NULL from 0 has to ask Null.
 */
#include "db/row.hpp"

#include <charconv>
#include <ctime>
#include <string_view>
#include <system_error>

namespace korvo::db {
namespace {

template <typename T>
T parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12" gives 12, but "12a", " 12" and a value too large for
  // T give 0.
  return ec == std::errc{} && end == text.data() + text.size() ? value : T{};
}

// Reads `digits` decimal digits at `at`; false when they are not all digits.
bool readField(std::string_view text, size_t at, size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + digits, out);
  return ec == std::errc{} && end == text.data() + at + digits;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" in local time, or in UTC; empty for
// anything else, the zero date included.
std::optional<Time> parseDateTime(std::string_view text, bool utc) {
  std::tm tm{};
  int micros = 0;
  bool date = text.size() >= 10 && text[4] == '-' && text[7] == '-' && readField(text, 0, 4, tm.tm_year) &&
              readField(text, 5, 2, tm.tm_mon) && readField(text, 8, 2, tm.tm_mday);
  // Month 0 would become -1 below and be normalised to December of the year before, so it is
  // turned away here.
  if (!date || tm.tm_mon == 0 || tm.tm_mday == 0) return std::nullopt;
  if (text.size() > 10) {
    bool clock = text.size() >= 19 && text[10] == ' ' && text[13] == ':' && text[16] == ':' &&
                 readField(text, 11, 2, tm.tm_hour) && readField(text, 14, 2, tm.tm_min) &&
                 readField(text, 17, 2, tm.tm_sec);
    if (!clock) return std::nullopt;
    if (text.size() > 19) {
      size_t digits = text.size() - 20;
      if (text[19] != '.' || digits == 0 || digits > 6 || !readField(text, 20, digits, micros)) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" is read as 5 and multiplied five times to
      // 500000.
      for (size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value makes mktime work out whether daylight saving applies at that date.
  tm.tm_isdst = -1;
  std::time_t seconds = utc ? timegm(&tm) : std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

}  // namespace

const std::string& Row::Text(size_t col) const {
  // The result is a reference, so NULL needs an empty string that outlives the call.
  static const std::string empty;
  const auto& cell = cells_.at(col);
  return cell ? *cell : empty;
}

std::int64_t Row::Int(size_t col) const { return parseNumber<std::int64_t>(Text(col)); }

std::uint64_t Row::Uint(size_t col) const { return parseNumber<std::uint64_t>(Text(col)); }

bool Row::Bool(size_t col) const { return Int(col) != 0; }

std::optional<Time> Row::TimeAt(size_t col) const {
  if (Null(col)) return std::nullopt;
  return parseDateTime(Text(col), false);
}

std::optional<Time> Row::UtcAt(size_t col) const {
  if (Null(col)) return std::nullopt;
  return parseDateTime(Text(col), true);
}

}  // namespace korvo::db
