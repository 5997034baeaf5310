/*
 * Builds one Set-Cookie line from a Cookie, passing each text field through the same character
 * filter before joining it to the fixed attribute names.
 */
#include "delivery/web/cookie.hpp"

#include "utils/timefmt/timefmt.hpp"

namespace korvo::web {
namespace {

// RFC 6265 cookie-octet (also used for the attribute texts we write).
bool cookieOctet(unsigned char ch) {
  return ch > 0x20 && ch < 0x7f && ch != '"' && ch != ',' && ch != ';' && ch != '\\';
}

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, bytes from 0x80 up fail the upper bound and are dropped; "a b;c" becomes
  // "abc".
  for (unsigned char ch : text) {
    if (cookieOctet(ch)) out += static_cast<char>(ch);
  }
  return out;
}

}  // namespace

void SetCookie(Ctx& c, const Cookie& cookie) {
  std::string line = clean(cookie.Name) + "=" + clean(cookie.Value);
  line += "; expires=" + timefmt::HTTPDate(cookie.Expires);
  line += "; path=" + clean(cookie.Path);
  if (cookie.HTTPOnly) line += "; HttpOnly";
  if (cookie.Secure) line += "; secure";
  if (!cookie.SameSite.empty()) line += "; SameSite=" + clean(cookie.SameSite);
  // insert adds a further field, where set would replace cookies already on the reply.
  c.Res().head.insert(http::field::set_cookie, line);
}

}  // namespace korvo::web
