// The MIME form of an HTML e-mail, as any mail server accepts it.
//
// Header values are 7-bit: text outside printable ASCII goes into RFC 2047
// encoded words (B encoding of UTF-8, split at character boundaries); the
// recipient address stands as it is (an address outside ASCII needs
// SMTPUTF8, RFC 6532). The body is quoted-printable (RFC 2045), no line over
// 76 characters, so a long HTML line never meets the 1,000-octet limit of
// SMTP; decoded, it is the HTML byte for byte, line ends included.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::emailService::mime {

// The body in quoted-printable: every control byte (LF and CR included),
// "=" and every byte above 126 escaped, and each encoded line ended by a soft
// break within 76 characters, also after an escaped LF. Decoders therefore
// give back exactly these bytes, whatever their own line ends are.
std::string QuotedPrintable(std::string_view text);

// A header value that may hold any UTF-8 text, on a line that holds `used`
// characters before it ("Subject: "): the text itself when it is printable
// ASCII, holds no "=?" and fits the line; else encoded words, one per line
// after the first, the lines folded with CRLF and a space.
std::string HeaderText(std::string_view text, std::size_t used);

// The date of RFC 5322 in UTC: "Thu, 24 Dec 2026 23:42:55 +0000".
std::string Date(std::chrono::system_clock::time_point t);

struct Message {
  std::string_view fromName;
  std::string_view fromEmail;
  std::string_view to;
  std::string_view subject;
  std::string_view html;
};

// The whole message with CRLF line ends: From, To, Subject, Date, a random
// Message-ID, MIME-Version, Content-Type text/html; charset=UTF-8 and
// Content-Transfer-Encoding quoted-printable, an empty line and the body.
// Fails when a header value holds a control character (it could start a
// header of its own) or no random id can be made.
errors::Result<std::string> Compose(const Message& message, std::chrono::system_clock::time_point now);

}  // namespace korvo::emailService::mime
