// The MIME form of an HTML e-mail, as any mail server accepts it.
//
// Header fields follow RFC 5322: folded at white space into lines of at
// most 78 characters (76 where a line holds an encoded word, RFC 2047), a
// TAB kept as the white space it is, a line break in a text taken as a
// blank. Text outside printable ASCII goes into encoded words (B encoding
// of UTF-8), cut between characters and, where the text has one, after a
// blank; words of plain ASCII stay as they are, so that the blanks next to
// them mean the same to every reader. An address stands as it is (one
// outside ASCII needs SMTPUTF8, RFC 6532); one too long for a line is
// folded after its "@", the only place its grammar allows.
// The body is quoted-printable (RFC 2045), no line over 76 characters, so a
// long HTML line never meets the 1,000-octet limit of SMTP; decoded, it is
// the HTML byte for byte, line ends included.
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

// The unstructured field "name: text" (Subject), folded, without its
// final CRLF. text is any UTF-8 text without controls but TAB, CR and LF.
std::string UnstructuredField(std::string_view name, std::string_view text);

// The address field "name: displayName <address>" (From), or "name:
// address" (To) when displayName is empty, folded, without its final CRLF.
// The display name stands as atoms, as one quoted string when it is ASCII
// with characters that atoms cannot hold, or else as atoms and encoded
// words.
std::string AddressField(std::string_view name, std::string_view displayName, std::string_view address);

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
// Fails when an address holds a control character or a text one other
// than TAB, CR or LF (it could start a header of its own), or when no
// random id can be made.
errors::Result<std::string> Compose(const Message& message, std::chrono::system_clock::time_point now);

}  // namespace korvo::emailService::mime
