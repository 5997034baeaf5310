// Small text helpers shared by the parsers of settings, headers and paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::text {

// Without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// A copy with the ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Whether a and b are equal once their ASCII letters are in lower case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether the byte is an ASCII control character: below 0x20, or DEL.
bool IsControl(char ch);

// Each byte as two lowercase hexadecimal digits.
std::string HexLower(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at s[p], with its
// code point in cp; 0 when the bytes there are not UTF-8 (stray continuation
// bytes, overlong forms, surrogates, beyond U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view s, std::size_t p, char32_t& cp);

// Appends the UTF-8 form of the code point c.
void AppendUtf8(std::string& out, char32_t c);

// The number of characters of s, nothing when s is not well-formed UTF-8.
std::optional<std::size_t> CountUtf8(std::string_view s);

}  // namespace korvo::text
