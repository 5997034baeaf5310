/*
 * Renders a protobuf message as one line of text and undoes the string escapes in such a line.
 * Rendering uses one shared printer that sends string and bytes values through the escaping here.
 * Unescaping accepts the same set of escapes, so a change to one side needs the matching change to
 * the other.
 */
#include "service/productDescriptionService/textFormat.hpp"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/text/text.hpp"

namespace korvo::productDescriptionService {

namespace {

using google::protobuf::TextFormat;

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    const std::size_t length = text::DecodeUtf8(s, i, cp);
    // A byte that starts no valid character is written alone and the scan resumes at the next
    // byte, so a stray 0xFF becomes \xff and the text after it is kept.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (text::IsControl(s[i])) {
          out += fmt::format("\\x{:02x}", c);
        } else if (cp >= 0x80 && cp <= 0x9F) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, length));
        }
    }
    i += length;
  }
  return out;
}

class StringPrinter final : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintLiteral("\"");
    generator->PrintString(Escape(value));
    generator->PrintLiteral("\"");
  }
  void PrintBytes(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
    PrintString(value, generator);
  }
};

const TextFormat::Printer& SingleLinePrinter() {
  // Built on the first call and shared afterwards; C++ makes this initialisation safe when several
  // threads arrive together.
  static const TextFormat::Printer printer = [] {
    TextFormat::Printer p;
    p.SetSingleLineMode(true);
    p.SetDefaultFieldValuePrinter(new StringPrinter());  // the printer takes ownership
    return p;
  }();
  return printer;
}

// The value of the hexadecimal digits s[from, from + count), or nothing.
std::optional<char32_t> HexValue(std::string_view s, std::size_t from, std::size_t count) {
  if (s.size() < from + count) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = from; k < from + count; ++k) {
    const char c = s[k];
    // Upper-case digits give -1, in line with the lower-case hex that Escape writes.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

}  // namespace

std::string UnescapeTextFormat(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is copied.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char kind = s[i + 1];
    switch (kind) {
      case '"':
      case '\\':
        out += kind;
        ++i;
        continue;
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      default: break;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    const auto value = digits ? HexValue(s, i + 2, digits) : std::nullopt;
    // An unknown or incomplete escape keeps its backslash, and the characters after it are read as
    // ordinary text.
    if (!value) {
      out += s[i];
      continue;
    }
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      text::AppendUtf8(out, *value);
    }
    i += 1 + digits;
  }
  return out;
}

std::string RenderTextFormat(const google::protobuf::Message& message) {
  std::string out;
  SingleLinePrinter().PrintToString(message, &out);
  // Single-line mode ends every field with a space, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace korvo::productDescriptionService
