// Inserting values into HTML markup: text escaped, link addresses vetted.
// Used by the e-mail layout and components.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::templ {

// The address a vetted link gets in place of an unsafe one.
inline constexpr std::string_view kInertURL = "about:invalid#korvo";

// Writes text with some characters replaced by the references given for
// them; every other character is written as itself.
class Escaper {
 public:
  constexpr Escaper(std::initializer_list<std::pair<char, std::string_view>> references) {
    for (const auto& [ch, reference] : references) references_[static_cast<unsigned char>(ch)] = reference;
  }

  void AppendTo(std::string& out, std::string_view text) const;

 private:
  std::array<std::string_view, 256> references_{};
};

// Text with & < > ' " written as character references.
std::string Escape(std::string_view text);

// The address, or kInertURL when it names a scheme other than http, https,
// mailto, tel, ftp or ftps (in any letter case). A scheme is the text before
// the first ':' when that text holds no '/'; addresses without one pass.
// Not escaped.
std::string_view VetURL(std::string_view url);

}  // namespace korvo::templ
