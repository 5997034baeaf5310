/*
 * Works on bytes without regard to the locale: trimming, ASCII case folding, hexadecimal and
 * UTF-8. DecodeUtf8 holds the validity rules, and CountUtf8 applies them by stepping through a
 * text with it.
 */
#include "utils/text/text.hpp"

namespace korvo::text {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  // A blank or empty text ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

namespace {
// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact.
char lowerASCII(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lowerASCII(ch);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool IsControl(char ch) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20.
  auto byte = static_cast<unsigned char>(ch);
  return byte < 0x20 || byte == 0x7f;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the shift gives an index from 0 to 15: 0xAF becomes "af".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Returns the sequence length, 1 to 4, or 0 at the end or on invalid input, leaving cp untouched.
std::size_t DecodeUtf8(std::string_view s, std::size_t p, char32_t& cp) {
  const auto byte = [&](std::size_t i) -> unsigned {
    // Past the end this yields 0, which no tail range accepts, so truncated sequences fail.
    return p + i < s.size() ? static_cast<unsigned char>(s[p + i]) : 0;
  };
  const auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  if (p >= s.size()) return 0;
  const unsigned b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!tail(1)) return 0;
    cp = (b0 & 0x1F) << 6 | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 the narrower range rejects overlong forms, after 0xED surrogates.
    if (!tail(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) || !tail(2)) return 0;
    cp = (b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // These limits reject overlong forms and values above U+10FFFF.
    if (!tail(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) || !tail(2) || !tail(3)) return 0;
    cp = (b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Does not validate c; U+00E9 becomes the bytes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
                      char(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// Counts code points, not bytes; empty text gives 0, and one invalid sequence voids the count.
std::optional<std::size_t> CountUtf8(std::string_view s) {
  std::size_t count = 0;
  char32_t cp = 0;
  for (std::size_t p = 0; p < s.size(); ++count) {
    const std::size_t length = DecodeUtf8(s, p, cp);
    if (length == 0) return std::nullopt;
    p += length;
  }
  return count;
}

}  // namespace korvo::text
