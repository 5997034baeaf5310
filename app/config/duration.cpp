#include "config/duration.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace korvo::config {
namespace {

using errors::Error;
using errors::Fail;

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

std::optional<std::uint64_t> unitLength(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", 60 * kSecond},
      {"h", 3600 * kSecond},
  };
  // Names match exactly and in lower case, so "H" or "d" is unknown.
  for (const auto& [name, length] : kUnits) {
    if (name == unit) return length;
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; empty when the number exceeds 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps the multiplication from wrapping. At the largest x let through, x * 10 + 9 is 2^63 +
    // 1, which still fits 64 bits and is caught by the second test.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// ".05" is held as digits 5 and scale 100. The scale is a double because leading zeros can raise
// it beyond 64 bits while digits stays 0.
struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;  // value = digits / scale
};

// Consumes leading fraction digits; digits beyond 64-bit precision are
// consumed but ignored.
Fraction leadingFraction(std::string_view& s) {
  Fraction f;
  bool full = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps counting after precision runs out, so that the unit is found behind the last digit.
    if (full) continue;
    std::uint64_t next = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (f.digits > (kLimit - 1) / 10 || next > kLimit) {
      full = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

Error invalid(std::string_view orig) { return Error(fmt::format("invalid duration {:?}", orig)); }

// Parses one number-with-unit term from the front of s, as a magnitude in
// nanoseconds of at most 2^63.
errors::Result<std::uint64_t> parseTerm(std::string_view& s, std::string_view orig) {
  if (s[0] != '.' && !isDigit(s[0])) return Fail(invalid(orig));
  std::size_t before = s.size();
  auto whole = leadingInt(s);
  if (!whole) return Fail(invalid(orig));
  bool hasWhole = s.size() != before;

  Fraction frac;
  bool hasFrac = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    before = s.size();
    frac = leadingFraction(s);
    hasFrac = s.size() != before;
  }
  if (!hasWhole && !hasFrac) return Fail(invalid(orig));

  std::size_t unitEnd = 0;
  while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
  if (unitEnd == 0) return Fail(Error(fmt::format("missing unit in duration {:?}", orig)));
  std::string_view unitText = s.substr(0, unitEnd);
  s.remove_prefix(unitEnd);
  auto unit = unitLength(unitText);
  if (!unit) return Fail(Error(fmt::format("unknown unit {:?} in duration {:?}", unitText, orig)));

  if (*whole > kLimit / *unit) return Fail(invalid(orig));
  std::uint64_t v = *whole * *unit;
  if (frac.digits > 0) {
    // Double precision keeps fractions of an hour exact to the nanosecond.
    v += static_cast<std::uint64_t>(static_cast<double>(frac.digits) * (static_cast<double>(*unit) / frac.scale));
    if (v > kLimit) return Fail(invalid(orig));
  }
  return v;
}

// Appends the last `prec` decimal digits of v as a fraction without trailing
// zeros (nothing when they are all zero); returns v without those digits.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int prec) {
  // With v 1500000 and prec 6 the digits are "500000", ".5" is appended and 1 returned. A prec of
  // 0 appends nothing and returns v.
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, v /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  auto last = digits.find_last_not_of('0');
  if (last != std::string::npos) out.append(".").append(digits, 0, last + 1);
  return v;
}

std::string formatBelowSecond(std::uint64_t u) {
  if (u == 0) return "0";
  int prec = 6;
  std::string_view unit = "m";
  if (u < kMicrosecond) {
    prec = 0;
    unit = "n";
  } else if (u < kMillisecond) {
    prec = 3;
    unit = "\u00b5";
  }
  std::string frac;
  std::uint64_t whole = appendFraction(frac, u, prec);
  return fmt::format("{}{}{}", whole, frac, unit);
}

std::string formatFromSecond(std::uint64_t u) {
  std::string frac;
  std::uint64_t secs = appendFraction(frac, u, 9);
  std::uint64_t mins = secs / 60;
  std::string out;
  // Minutes are written whenever hours are, even as zero: 3600 s gives "1h0m0", and 90 s gives
  // "1m30".
  if (mins >= 60) out += fmt::format("{}h", mins / 60);
  if (mins > 0) out += fmt::format("{}m", mins % 60);
  return out + fmt::format("{}{}", secs % 60, frac);
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit, which the default of TRANSLATIONS_REFRESH_INTERVAL relies
  // on; "5" is an error.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(invalid(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    auto term = parseTerm(s, text);
    if (!term) return Fail(term.error());
    // total never exceeds kLimit, so this subtraction cannot wrap, whereas adding first and
    // comparing later could.
    if (*term > kLimit - total) return Fail(invalid(text));
    total += *term;
  }
  // A magnitude of 2^63 fits int64 only with a minus sign.
  if (!negative && total == kLimit) return Fail(invalid(text));
  // Two's complement negation keeps -2^63 representable.
  std::uint64_t bits = negative ? ~total + 1 : total;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(bits)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Negated as unsigned, since the most negative count has no positive int64 counterpart; it
  // becomes 2^63.
  if (negative) u = ~u + 1;
  std::string body = u < kSecond ? formatBelowSecond(u) : formatFromSecond(u);
  return (negative ? "-" : "") + body + "s";
}

}  // namespace korvo::config
