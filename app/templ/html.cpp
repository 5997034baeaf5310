#include "templ/html.hpp"

#include <array>

#include "utils/text/text.hpp"

namespace korvo::templ {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string_view VetURL(std::string_view url) {
  static constexpr std::array<std::string_view, 6> kSafeSchemes = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return url;
  std::string lower = text::ToLowerASCII(scheme);
  for (std::string_view safe : kSafeSchemes) {
    if (lower == safe) return url;
  }
  return kInertURL;
}

}  // namespace korvo::templ
