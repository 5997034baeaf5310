#include "service/emailService/mime.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/base64/base64.hpp"
#include "utils/random/random.hpp"
#include "utils/text/text.hpp"
#include "utils/timefmt/timefmt.hpp"

namespace korvo::emailService::mime {
namespace {

using errors::Error;
using errors::Fail;

// Characters of a line, not counting its CRLF (RFC 2045 6.7, RFC 5322 2.1.1).
constexpr std::size_t kLineLimit = 76;
// UTF-8 bytes per encoded word: 39 bytes are 52 base64 characters, a word
// of 64 ("=?UTF-8?B?" and "?="), within the line after "Subject: ".
constexpr std::size_t kWordBytes = 39;

bool isPrintableASCII(char ch) { return ch >= 0x20 && ch < 0x7f; }

bool isContinuation(char ch) { return (static_cast<unsigned char>(ch) & 0xc0) == 0x80; }

std::string escaped(char ch) { return fmt::format("={:02X}", static_cast<unsigned char>(ch)); }

// The display name of From: as it is, in quotes, or in encoded words.
std::string displayName(std::string_view name) {
  constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
  bool ascii = std::all_of(name.begin(), name.end(), isPrintableASCII) && name.find("=?") == std::string_view::npos;
  if (!ascii) return HeaderText(name, std::string_view("From: ").size());
  if (name.find_first_of(kSpecials) == std::string_view::npos) return std::string(name);
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return quoted + '"';
}

// The domain of the sender's address, for Message-ID; "localhost" when it
// is not a plain host name.
std::string_view idDomain(std::string_view fromEmail) {
  auto at = fromEmail.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : fromEmail.substr(at + 1);
  bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
  });
  return plain ? domain : "localhost";
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  auto softBreak = [&] {
    out += "=\r\n";
    line = 0;
  };
  auto put = [&](std::string_view piece) {
    // One character is left for the "=" of a soft break.
    if (line + piece.size() > kLineLimit - 1) softBreak();
    out += piece;
    line += piece.size();
  };
  for (char ch : text) {
    bool literal = ch == ' ' || ch == '\t' || (ch > 0x20 && ch < 0x7f && ch != '=');
    if (literal) {
      put(std::string_view(&ch, 1));
    } else {
      put(escaped(ch));
    }
    // The source's own line ends start a new encoded line too.
    if (ch == '\n') softBreak();
  }
  // Every encoded line ends in a soft break, so the CRLF that ends the
  // message adds nothing to the text.
  if (line > 0) softBreak();
  return out;
}

std::string HeaderText(std::string_view text, std::size_t used) {
  bool plain = std::all_of(text.begin(), text.end(), isPrintableASCII) && text.find("=?") == std::string_view::npos &&
               used + text.size() <= kLineLimit;
  if (plain) return std::string(text);
  std::string out;
  while (!text.empty()) {
    std::size_t take = std::min(text.size(), kWordBytes);
    // A character's bytes stay in one word.
    while (take < text.size() && take > 0 && isContinuation(text[take])) --take;
    if (take == 0) take = std::min(text.size(), kWordBytes);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64::Encode(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

std::string Date(std::chrono::system_clock::time_point t) {
  std::string date = timefmt::HTTPDate(t);
  return date.replace(date.size() - 3, 3, "+0000");
}

errors::Result<std::string> Compose(const Message& message, std::chrono::system_clock::time_point now) {
  for (std::string_view value : {message.fromName, message.fromEmail, message.to, message.subject}) {
    if (std::any_of(value.begin(), value.end(), text::IsControl)) {
      return Fail(Error("an e-mail header value holds a control character"));
    }
  }
  auto id = random::Hex(16);
  if (!id) return Fail(Error::Wrap("cannot make a Message-ID: %w", id.error()));
  return fmt::format(
      "From: {} <{}>\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <{}@{}>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n{}",
      displayName(message.fromName), message.fromEmail, message.to,
      HeaderText(message.subject, std::string_view("Subject: ").size()), Date(now), *id, idDomain(message.fromEmail),
      QuotedPrintable(message.html));
}

}  // namespace korvo::emailService::mime
