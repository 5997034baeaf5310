// Inserting values into HTML markup: text escaped, link addresses vetted.
// Used by the e-mail layout and components.
#pragma once

#include <string>
#include <string_view>

namespace korvo::templ {

// The address a vetted link gets in place of an unsafe one.
inline constexpr std::string_view kInertURL = "about:invalid#korvo";

// Text with & < > ' " written as character references.
std::string Escape(std::string_view text);

// The address, or kInertURL when it names a scheme other than http, https,
// mailto, tel, ftp or ftps (in any letter case). A scheme is the text before
// the first ':' when that text holds no '/'; addresses without one pass.
// Not escaped.
std::string_view VetURL(std::string_view url);

}  // namespace korvo::templ
