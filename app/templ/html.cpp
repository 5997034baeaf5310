/*
 * Escapes text through a table with one entry for each byte value, and checks the scheme of link
 * addresses. The two are separate steps, so an address bound for an attribute needs both.
 */
#include "templ/html.hpp"

#include <array>

#include "utils/text/text.hpp"

namespace korvo::templ {

void Escaper::AppendTo(std::string& out, std::string_view text) const {
  for (char ch : text) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    std::string_view reference = references_[static_cast<unsigned char>(ch)];
    if (reference.empty()) {
      out += ch;
    } else {
      out += reference;
    }
  }
}

std::string Escape(std::string_view text) {
  static constexpr Escaper kText{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\'', "&#39;"}, {'"', "&#34;"}};
  std::string out;
  out.reserve(text.size());
  kText.AppendTo(out, text);
  return out;
}

std::string_view VetURL(std::string_view url) {
  static constexpr std::array<std::string_view, 6> kSafeSchemes = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  std::string_view scheme = url.substr(0, colon);
  // A slash before the colon means a path: /a:b passes unchanged, while JavaScript:x goes on to
  // the list and yields kInertURL.
  if (scheme.find('/') != std::string_view::npos) return url;
  std::string lower = text::ToLowerASCII(scheme);
  for (std::string_view safe : kSafeSchemes) {
    if (lower == safe) return url;
  }
  return kInertURL;
}

}  // namespace korvo::templ
