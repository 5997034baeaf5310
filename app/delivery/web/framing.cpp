/*
 * Decides from the head alone how a request's body is delimited, prepares the request line for
 * parsing and writes reply heads. ReadFraming checks the Host fields first, then merges the
 * Transfer-Encoding fields into one Codings tally and judges it; FramingRefusal compares that
 * verdict with the parser's. The grammar helpers share a Cursor that moves forward over one field
 * value. ReadyRequestLine works on raw bytes and must run before the parser consumes them, since
 * it may change one in place.
 */
#include "delivery/web/framing.hpp"

#include <string_view>

namespace korvo::web {
namespace http = boost::beast::http;

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The cast matters where char is signed: bytes from 0x80 up are negative there and would pass for
// control characters in a plain c < ' ' test.
bool isObsText(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isTchar(char c) { return isAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

// A reading position in one field value, over the grammar of RFC 9110's
// lists (section 5.6).
struct Cursor {
  std::string_view s;
  size_t p = 0;

  bool atEnd() const { return p == s.size(); }
  // Moves only on a match, so callers can try one character after another at the same position.
  bool take(char c) {
    if (atEnd() || s[p] != c) return false;
    ++p;
    return true;
  }
  void skipSpace() {
    while (!atEnd() && (s[p] == ' ' || s[p] == '\t')) ++p;
  }
  // A token, empty when none begins here.
  std::string_view token() {
    size_t first = p;
    while (!atEnd() && isTchar(s[p])) ++p;
    return s.substr(first, p - first);
  }
  // Reads through the closing quote. A failure leaves the position wherever reading stopped, so
  // the caller has to give up on the value.
  bool quotedString() {
    if (!take('"')) return false;
    while (!atEnd()) {
      char c = s[p++];
      if (c == '"') return true;
      if (c == '\\') {
        if (atEnd()) return false;
        // The character after a backslash is consumed here, so an escaped quote does not end the
        // string.
        c = s[p++];
        if (c != '\t' && (c < ' ' || c == 0x7f) && !isObsText(c)) return false;
      } else if (c != '\t' && (c < ' ' || c == 0x7f) && !isObsText(c)) {
        return false;
      }
    }
    return false;
  }
  // transfer-parameter = token BWS "=" BWS ( token / quoted-string )
  bool parameter() {
    if (token().empty()) return false;
    skipSpace();
    if (!take('=')) return false;
    skipSpace();
    // An empty token() has not moved the position, so the quoted form is tried from the same
    // place.
    return !token().empty() || quotedString();
  }
};

// What a Transfer-Encoding list names.
struct Codings {
  size_t count = 0;    // codings named
  size_t chunked = 0;  // of them "chunked"
  bool lastChunked = false;
};

// Reads one field's list of codings into out: elements, some of them empty,
// between commas, each a token with parameters
//   transfer-coding = token *( OWS ";" OWS transfer-parameter ).
// False when the value is not of that form.
bool readCodings(std::string_view value, Codings& out) {
  Cursor in{value};
  for (;;) {
    in.skipSpace();
    if (in.atEnd()) return true;
    // Skips empty elements, so ", ,chunked" counts one coding.
    if (in.take(',')) continue;
    std::string_view name = in.token();
    if (name.empty()) return false;
    for (in.skipSpace(); in.take(';'); in.skipSpace()) {
      in.skipSpace();
      if (!in.parameter()) return false;
    }
    // After a coding only a comma or the end may follow: "chunked x" fails here.
    if (!in.atEnd() && !in.take(',')) return false;
    bool chunked = boost::beast::iequals(name, "chunked");
    ++out.count;
    out.chunked += chunked;
    // Overwritten by each coding, so after the last field it tells about the final coding of the
    // whole list.
    out.lastChunked = chunked;
  }
}

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Host = uri-host [ ":" port ] (RFC 9112 section 3.2, RFC 3986 section 3.2.2):
// a bracketed IP literal or a registered name (which covers IPv4 addresses),
// then digits after a colon. An empty value is allowed, for a target without
// an authority.
bool validHost(std::string_view value) {
  Cursor in{value};
  if (in.take('[')) {
    size_t first = in.p;
    while (!in.atEnd() && (isUnreserved(value[in.p]) || isSubDelim(value[in.p]) || value[in.p] == ':')) ++in.p;
    // Refuses "[]" and a bracket that is never closed.
    if (in.p == first || !in.take(']')) return false;
  } else {
    while (!in.atEnd() && value[in.p] != ':') {
      char c = value[in.p++];
      if (c == '%') {
        // A percent sign needs two hex digits after it: "a%4" has one character left and fails
        // before anything past the end is read.
        if (value.size() - in.p < 2 || !isHexDigit(value[in.p]) || !isHexDigit(value[in.p + 1])) return false;
        in.p += 2;
      } else if (!isUnreserved(c) && !isSubDelim(c)) {
        return false;
      }
    }
  }
  if (in.take(':')) {
    while (!in.atEnd() && value[in.p] >= '0' && value[in.p] <= '9') ++in.p;
  }
  // Whatever the port loop left over makes the value invalid: "host:80a" stops at "a", while
  // "host:" passes with no digits.
  return in.atEnd();
}

}  // namespace

std::expected<BodyFraming, http::status> ReadFraming(const http::request_header<>& head) {
  // Version 11 stands for HTTP/1.1; an older request may leave Host out, but any it sends are
  // still checked below.
  if (head.version() >= 11 && head.count(http::field::host) != 1) return std::unexpected(http::status::bad_request);
  auto [hostFirst, hostLast] = head.equal_range(http::field::host);
  for (auto host = hostFirst; host != hostLast; ++host) {
    if (!validHost(host->value())) return std::unexpected(http::status::bad_request);
  }
  if (head.count(http::field::transfer_encoding) == 0) return BodyFraming::length;
  if (head.count(http::field::content_length) != 0) return std::unexpected(http::status::bad_request);
  // The fields' lists make one list, in their order.
  Codings codings;
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    if (!readCodings(field->value(), codings)) return std::unexpected(http::status::bad_request);
  }
  // "gzip, chunked" passes this test and gets 501 below; "chunked, gzip" and "chunked, chunked"
  // are refused here with 400.
  if (!codings.lastChunked || codings.chunked != 1) return std::unexpected(http::status::bad_request);
  if (codings.count != 1) return std::unexpected(http::status::not_implemented);
  return BodyFraming::chunked;
}

std::optional<http::status> FramingRefusal(const http::request_header<>& head, bool parserChunked) {
  auto framing = ReadFraming(head);
  if (!framing) return framing.error();
  // If the two readings differed, the body would end at another byte than the one this check
  // assumed, and the rest would be taken for a new request.
  if ((*framing == BodyFraming::chunked) != parserChunked) return http::status::bad_request;
  return std::nullopt;
}

RequestStart ReadyRequestLine(std::span<char> unread) {
  std::string_view bytes(unread.data(), unread.size());
  size_t skip = 0;
  // A lone '\r' at the end of the bytes is not skipped, as its '\n' may still be on the way.
  while (bytes.substr(skip).starts_with("\r\n") || bytes.substr(skip).starts_with('\n')) {
    skip += bytes[skip] == '\r' ? 2 : 1;
  }
  size_t end = bytes.find('\n', skip);
  // Nothing is rewritten until the line end has arrived; the caller can call again with more
  // bytes.
  if (end == std::string_view::npos) return {skip, false, bytes.size() - skip};
  std::string_view line = bytes.substr(skip, end - skip);
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kHTTP1 = " HTTP/1.";
  // In "GET / HTTP/1.2", 14 characters long, the 8 before the last begin at 5 and match, so the
  // '2' becomes '1'. The size test keeps that start from wrapping on short lines.
  if (line.size() > kHTTP1.size() && line.substr(line.size() - 1 - kHTTP1.size(), kHTTP1.size()) == kHTTP1 &&
      line.back() > '1' && line.back() <= '9') {
    unread[skip + line.size() - 1] = '1';
  }
  return {skip, true, end + 1 - skip};
}

void AppendResponseHead(std::string& out, const http::response_header<>& head) {
  unsigned version = head.version();
  unsigned code = head.result_int();
  // Version 11 gives "1.1" and code 404 the digits 4, 0, 4; the code must have at most three
  // digits. The array has no terminating null, so its sizeof is exactly the text to append.
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(head.reason());
  out.append("\r\n");
  for (const auto& field : head) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace korvo::web
