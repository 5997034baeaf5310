#include "utils/mailbox/mailbox.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "utils/text/text.hpp"

namespace korvo::mailbox {
namespace {

bool isAlnum(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'); }

// A character beyond ASCII that RFC 6531 lets stand where a letter may:
// any but the C1 controls and white space.
bool isWideLetter(char32_t cp) {
  constexpr std::array<char32_t, 8> kBlanks = {0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff};
  if (cp < 0xa0) return false;
  if (cp >= 0x2000 && cp <= 0x200a) return false;
  return std::find(kBlanks.begin(), kBlanks.end(), cp) == kBlanks.end();
}

bool isAtext(char32_t cp) { return cp < 0x80 ? IsAtext(static_cast<char>(cp)) : isWideLetter(cp); }

// Whether every character of text is UTF-8 and passes ok.
template <typename Pred>
bool allChars(std::string_view text, Pred ok) {
  for (std::size_t p = 0; p < text.size();) {
    char32_t cp = 0;
    std::size_t length = text::DecodeUtf8(text, p, cp);
    if (length == 0 || !ok(cp)) return false;
    p += length;
  }
  return true;
}

// Whether text is 1*item *("." 1*item), each item a run of characters
// that ok passes.
template <typename Pred>
bool dotted(std::string_view text, Pred ok) {
  for (std::size_t from = 0;;) {
    std::size_t dot = std::min(text.find('.', from), text.size());
    std::string_view item = text.substr(from, dot - from);
    if (item.empty() || !ok(item)) return false;
    if (dot == text.size()) return true;
    from = dot + 1;
  }
}

bool isDotAtom(std::string_view text) {
  return dotted(text, [](std::string_view atom) { return allChars(atom, isAtext); });
}

// The length of the quoted string at the start of text (its quotes
// included), or 0 when text does not start with a well-formed one.
std::size_t quotedLength(std::string_view text) {
  if (!text.starts_with('"')) return 0;
  for (std::size_t p = 1; p < text.size();) {
    char ch = text[p];
    if (ch == '"') return p + 1;
    if (ch == '\\') {
      if (p + 1 == text.size() || text[p + 1] < 0x20 || text[p + 1] > 0x7e) return 0;
      p += 2;
      continue;
    }
    char32_t cp = 0;
    std::size_t length = text::DecodeUtf8(text, p, cp);
    if (length == 0 || !((cp >= 0x20 && cp <= 0x7e) || isWideLetter(cp))) return 0;
    p += length;
  }
  return 0;
}

bool isLabel(std::string_view label) {
  return label.size() <= kMaxLabel && !label.starts_with('-') && !label.ends_with('-') &&
         allChars(label, [](char32_t cp) { return isAlnum(cp) || cp == '-' || isWideLetter(cp); });
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]"; no other tag is registered.
bool isAddressLiteral(std::string_view text) {
  if (!text.starts_with('[') || !text.ends_with(']')) return false;
  std::string inner(text.substr(1, text.size() - 2));
  unsigned char buffer[16];
  constexpr std::string_view kV6 = "IPv6:";
  if (inner.starts_with(kV6)) return inet_pton(AF_INET6, inner.c_str() + kV6.size(), buffer) == 1;
  return inet_pton(AF_INET, inner.c_str(), buffer) == 1;
}

}  // namespace

bool IsAtext(char ch) {
  constexpr std::string_view kSigns = "!#$%&'*+-/=?^_`{|}~";
  return isAlnum(static_cast<unsigned char>(ch)) || kSigns.find(ch) != std::string_view::npos;
}

bool IsMailbox(std::string_view address) {
  if (address.size() > kMaxAddress) return false;
  std::size_t quoted = quotedLength(address);
  std::size_t at = quoted > 0 ? quoted : address.find('@');
  if (at == std::string_view::npos || at >= address.size() || address[at] != '@') return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (local.size() > kMaxLocalPart || (quoted == 0 && !isDotAtom(local))) return false;
  return isAddressLiteral(domain) || dotted(domain, isLabel);
}

}  // namespace korvo::mailbox
