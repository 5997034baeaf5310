#include "service/productDescriptionService/textFormat.hpp"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <string_view>

namespace korvo::productDescriptionService {

namespace {

using google::protobuf::TextFormat;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// none does (stray continuation byte, overlong form, surrogate, beyond
// U+10FFFF, cut short).
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!IsContinuation(at(k))) return 0;
  }
  return length;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t length = SequenceLength(s, i);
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
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 controls, encode as C2 80..C2 9F.
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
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
  static const TextFormat::Printer printer = [] {
    TextFormat::Printer p;
    p.SetSingleLineMode(true);
    p.SetDefaultFieldValuePrinter(new StringPrinter());  // the printer takes ownership
    return p;
  }();
  return printer;
}

}  // namespace

std::string RenderTextFormat(const google::protobuf::Message& message) {
  std::string out;
  SingleLinePrinter().PrintToString(message, &out);
  // Single-line mode ends every field with a space, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace korvo::productDescriptionService
