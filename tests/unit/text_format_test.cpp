#include "service/productDescriptionService/textFormat.hpp"

#include <gtest/gtest.h>

#include <string>

#include "translation.pb.h"

namespace korvo::productDescriptionService {
namespace {

namespace v3 = google::cloud::translation::v3;

std::string RenderTranslation(const std::string& text) {
  v3::AdaptiveMtTranslateResponse reply;
  reply.add_translations()->set_translated_text(text);
  return RenderTextFormat(reply);
}

// Fields holding their default value (the empty text) are not written.
TEST(RenderTextFormat, WritesTheSetFieldsOnOneLine) {
  v3::AdaptiveMtTranslateResponse reply;
  reply.add_translations()->set_translated_text("a");
  reply.add_translations()->set_translated_text("");
  reply.set_language_code("pl");
  EXPECT_EQ(RenderTextFormat(reply), R"(translations { translated_text: "a" } translations { } language_code: "pl")");
  EXPECT_EQ(RenderTextFormat(v3::AdaptiveMtTranslateResponse()), "");
}

struct EscapeCase {
  std::string text;
  std::string written;
};
const EscapeCase kEscapeCases[] = {
    {"say \"hi\"", R"(say \"hi\")"},
    {"a\\b", R"(a\\b)"},
    {"a\nb\rc\td", R"(a\nb\rc\td)"},
    {std::string("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
    {"it's <img alt='x'>", "it's <img alt='x'>"},
    {"zażółć € 𝄞", "zażółć € 𝄞"},
    // C1 controls, and the characters just around them.
    {"\x7e\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", R"(~\u0080\u0085\u009f)"
                                             "\xc2\xa0"},
    // Bytes outside valid UTF-8: stray, overlong, surrogate, beyond U+10FFFF, cut short.
    {"\xff\x80", R"(\xff\x80)"},
    {"\xc0\xaf", R"(\xc0\xaf)"},
    {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
    {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    {"\xe2\x82(\xe2\x82", R"(\xe2\x82(\xe2\x82)"},
    {"\xf4\x8f\xbf\xbf\xef\xbf\xbd", "\xf4\x8f\xbf\xbf\xef\xbf\xbd"},
};

TEST(RenderTextFormat, EscapesStringValues) {
  for (const auto& c : kEscapeCases) {
    EXPECT_EQ(RenderTranslation(c.text), "translations { translated_text: \"" + c.written + "\" }") << c.written;
  }
}

// Undoing the escapes gives back every text as it was set.
TEST(UnescapeTextFormat, GivesBackTheTextsAsSent) {
  for (const auto& c : kEscapeCases) {
    EXPECT_EQ(UnescapeTextFormat(RenderTranslation(c.text)), "translations { translated_text: \"" + c.text + "\" }")
        << c.written;
  }
  // A backslash that starts no escape of the form stays as it is.
  EXPECT_EQ(UnescapeTextFormat(R"(\q \x4 \u00e \)"), R"(\q \x4 \u00e \)");
}

}  // namespace
}  // namespace korvo::productDescriptionService
