// Small text helpers shared by the parsers of settings, headers and paths.
#pragma once

#include <string>
#include <string_view>

namespace korvo::text {

// Without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// A copy with the ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Whether a and b are equal once their ASCII letters are in lower case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Each byte as two lowercase hexadecimal digits.
std::string HexLower(std::string_view bytes);

}  // namespace korvo::text
