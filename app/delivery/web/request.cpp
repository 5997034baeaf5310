/*
 * Decodes the text a request carries. One splitter walks the name=value pieces without copying
 * them and stops when its callback returns true. Query lookups and forms percent-decode those
 * pieces, the first keeping broken escapes and the second rejecting them, while cookie values are
 * only trimmed and unquoted. Identifier parsing stands apart from the splitter.
 */
#include "delivery/web/request.hpp"

#include <charconv>
#include <limits>

#include "utils/text/text.hpp"

namespace korvo::web {
namespace {

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Calls f(name, value) for each "name=value" piece of text split at sep,
// until f returns true.
template <typename F>
void pairs(std::string_view text, char sep, F f) {
  while (!text.empty()) {
    auto end = text.find(sep);
    std::string_view piece = text.substr(0, end);
    // The last piece has no separator after it, so text is emptied to end the loop. A trailing
    // separator gives no extra empty piece.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = piece.find('=');
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c".
    if (f(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1))) return;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view in, bool plusAsSpace, BrokenEscape broken) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '+' && plusAsSpace) {
      out += ' ';
      continue;
    }
    if (ch != '%') {
      out += ch;
      continue;
    }
    // Both digits must lie inside the input: for "%4" the test 2 < 2 fails and the escape is
    // broken. "%41" gives 4 * 16 + 1 = 65, an "A".
    int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    int lo = hi < 0 ? -1 : hexValue(in[i + 2]);
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (broken == BrokenEscape::Keep) {
      // Only the "%" is written here; the characters after it go through the loop as usual.
      out += ch;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> QueryValue(const Ctx& c, std::string_view name) {
  std::optional<std::string> found;
  pairs(c.Query(), '&', [&](std::string_view key, std::string_view value) {
    // The name is decoded before the comparison, so "%61=1" answers a lookup of "a".
    if (PercentDecode(key, true, BrokenEscape::Keep) != name) return false;
    found = PercentDecode(value, true, BrokenEscape::Keep);
    return true;
  });
  return found;
}

std::optional<std::uint64_t> ParseID(std::string_view text, IDRange range) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars reads a leading "-" but not a "+".
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  // The digits were checked above, so range is the only error left. With Clamp,
  // "99999999999999999999" becomes 9223372036854775807.
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc::result_out_of_range) {
    if (range == IDRange::Strict) return std::nullopt;
    value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  bool broken = false;
  pairs(body, '&', [&](std::string_view key, std::string_view value) {
    // Skips the empty piece in "a=1&&b=2", and a lone "=" as well.
    if (key.empty() && value.empty()) return false;
    auto k = PercentDecode(key, true, BrokenEscape::Fail);
    auto v = PercentDecode(value, true, BrokenEscape::Fail);
    // A broken pair stops the split and, through the flag, discards the pairs already collected.
    broken = !k || !v;
    if (!broken) out.emplace_back(std::move(*k), std::move(*v));
    return broken;
  });
  if (broken) return std::nullopt;
  return out;
}

std::optional<std::string> CookieValue(const Ctx& c, std::string_view name) {
  std::optional<std::string> found;
  auto [first, last] = c.Req().equal_range(http::field::cookie);
  // The header may occur more than once; the first match across its fields wins.
  for (auto field = first; field != last && !found; ++field) {
    pairs(field->value(), ';', [&](std::string_view key, std::string_view value) {
      if (text::TrimSpace(key) != name) return false;
      value = text::TrimSpace(value);
      // The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      found = std::string(value);
      return true;
    });
  }
  return found;
}

}  // namespace korvo::web
