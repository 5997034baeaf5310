// Reading the messages the mail sinks store, independently of the server's
// own encoder: quoted-printable bodies decoded (RFC 2045 6.7).
#pragma once

#include <string>
#include <string_view>

namespace korvo::test {

// "=" CRLF (a soft break) vanishes, "=XX" is that byte, the rest stays.
inline std::string DecodeQuotedPrintable(std::string_view text) {
  auto hex = [](char ch) {
    return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The message with its body decoded: the head as it is, the empty line,
// then the body's bytes.
inline std::string DecodedMail(std::string_view eml) {
  auto end = eml.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string(eml);
  return std::string(eml.substr(0, end + 4)) + DecodeQuotedPrintable(eml.substr(end + 4));
}

}  // namespace korvo::test
