// Whether a text is an address that a mail server takes in RCPT TO: a
// mailbox of RFC 5321 (section 4.1.2), with the UTF-8 of RFC 6531 where the
// server offers SMTPUTF8.
//
// The account service checks every address with it before it stores one,
// so that no account holds an address its mail can never reach.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvo::mailbox {

// The limits of RFC 5321 section 4.5.3.1, in octets: the local part, a
// domain label (RFC 1035) and the whole address (a path of 256 octets less
// its angle brackets).
inline constexpr std::size_t kMaxLocalPart = 64;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxAddress = 254;

// True for local-part "@" domain where the local part is a dot-atom
// (atoms of atext joined by single dots) or a quoted string (printable
// ASCII and blanks, with '"' and '\' escaped by '\'), and the domain is
// labels of letters, digits and inner hyphens joined by dots, or an address
// literal "[192.0.2.1]" / "[IPv6:2001:db8::1]"; within the limits above.
// Characters beyond ASCII count as letters, except white space and
// controls; bytes that are not UTF-8 never pass.
bool IsMailbox(std::string_view address);

// Whether ch may stand in an atom (RFC 5322 atext): letters, digits and
// !#$%&'*+-/=?^_`{|}~ .
bool IsAtext(char ch);

}  // namespace korvo::mailbox
