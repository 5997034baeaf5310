// Base64 in the two alphabets the server speaks: the standard one with
// padding (RFC 4648 section 4) and the URL-safe one without padding
// (section 5, as JSON Web Tokens use it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo::base64 {

std::string Encode(std::string_view data);
std::string EncodeURL(std::string_view data);
// Nothing for a character outside the URL-safe alphabet, padding, a length
// that no encoding has, or unused bits of the last character that are set
// (the text is not the one EncodeURL makes).
std::optional<std::string> DecodeURL(std::string_view text);

}  // namespace korvo::base64
