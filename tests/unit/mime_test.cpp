/*
 * Checks how a mail is turned into text that is fit for transport: the quoted-printable body, the
 * header values and the composed message. The encoders are judged by properties, not by fixed
 * output: lines stay within 76 characters, and decoding gives back the input byte for byte.
 * Compose is then compared header by header at a fixed time, since just the Message-ID may differ
 * between two runs.
 */
#include "service/emailService/mime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "../support/mail_text.hpp"
#include "utils/base64/base64.hpp"

namespace korvo::emailService::mime {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Splits at CRLF alone, so a lone CR or LF stays inside its line. A CRLF at the very end adds no
// empty line, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(QuotedPrintable, EveryLineIsShortAndTheTextComesBackByteForByte) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"a 1,012-octet HTML line", "<a href=\"" + std::string(1000, 'x') + "\">"},
      {"UTF-8 letters", std::string(300, 'a') + "Zażółć gęślą jaźń – ünïcödé 🇵🇱"},
      {"equals signs and escapes side by side", std::string(200, '=') + "=0A=\r\n"},
      {"LF, CRLF and CR line ends", "line one\nline two\r\nthree\rfour\n\n"},
      {"blanks at line ends and at the end", "a \nb\t\n  \n" + std::string(74, 'c') + "  "},
      {"dots and From at line starts", ".\n.hidden\nFrom me\n..two"},
      {"control bytes and DEL", std::string("\x01\x7f\x00\x1b", 4)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string encoded = QuotedPrintable(text);
    for (const std::string& line : lines(encoded)) {
      EXPECT_LE(line.size(), 76u) << line;
      EXPECT_THAT(line, MatchesRegex("[!-~ \t]*")) << "only printable ASCII";
      if (!line.empty()) {
        // A blank at a line end may be lost in transport, so it has to be escaped or followed by a
        // soft break.
        EXPECT_NE(line.back(), ' ');
      }
    }
    for (std::size_t at = encoded.find('\n'); at != std::string::npos; at = encoded.find('\n', at + 1)) {
      EXPECT_TRUE(at > 0 && encoded[at - 1] == '\r') << "every line ends in CRLF";
    }
    // Soft breaks must vanish and the original line ends return, whichever of LF, CRLF or CR they
    // were.
    EXPECT_EQ(test::DecodeQuotedPrintable(encoded), text);
  }
}

// The UTF-8 text of encoded words "=?UTF-8?B?...?=" folded over lines.
std::string decodeWords(const std::string& value) {
  std::string out;
  for (const std::string& line : lines(value)) {
    std::string word = line.starts_with(" ") ? line.substr(1) : line;
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // The opening "=?UTF-8?B?" takes 10 characters and the closing "?=" 2, which leaves the Base64
    // text.
    std::string b64 = word.substr(10, word.size() - 12);
    // The URL-safe decoder takes the standard alphabet's text once mapped.
    for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    auto raw = base64::DecodeURL(b64);
    EXPECT_TRUE(raw) << word;
    // No character is cut between two words.
    if (raw && !raw->empty()) {
      // UTF-8 continuation bytes have the form 10xxxxxx, so a word starting with one would begin
      // in the middle of a character. The lone 0xc5 bytes of the test below pass, as 0xc5 masked
      // with 0xc0 is 0xc0.
      EXPECT_NE(static_cast<unsigned char>((*raw)[0]) & 0xc0, 0x80) << word;
    }
    out += raw.value_or("");
  }
  return out;
}

TEST(HeaderText, PlainASCIIStaysAndAnythingElseBecomesEncodedWords) {
  EXPECT_EQ(HeaderText("Verify your email address", 9), "Verify your email address");
  // All of these must come out encoded, even the two in plain ASCII: 90 letters without a blank do
  // not fit a line, and text holding "=?" could be taken for an encoded word.
  const std::string cases[] = {
      "Potwierdź swój adres e-mail",
      std::string(20, 'x') + std::string(40, '\xc5') ,  // not UTF-8 at all: cut anywhere, still round trip
      "Ünïcödé " + std::string(60, 'y') + " żółć żółć żółć żółć żółć żółć żółć żółć 🇵🇱🇵🇱🇵🇱",
      std::string(90, 'a'),
      "looks =?like?= a word",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string value = HeaderText(text, 9);
    std::vector<std::string> valueLines = lines(value);
    // The 9 passed to HeaderText is the room the header name takes on the first line, which leaves
    // 67 characters there. Later lines count their leading blank.
    for (std::size_t i = 0; i < valueLines.size(); ++i) EXPECT_LE(valueLines[i].size() + (i == 0 ? 9 : 0), 76u);
    EXPECT_EQ(decodeWords(value), text);
  }
}

TEST(Compose, WritesTheMIMEHeadersAndARandomMessageID) {
  Message message{.fromName = "Fennick, Manager", .fromEmail = "noreply@shop.test", .to = "ann@shop.test",
                  .subject = "Zażółć", .html = "<p>hi</p>"};
  auto now = std::chrono::system_clock::from_time_t(1798155775);  // Thu, 24 Dec 2026 23:42:55 UTC
  auto first = Compose(message, now);
  auto second = Compose(message, now);
  ASSERT_TRUE(first && second);
  // The blank line that ends the headers is cut off, so exactly the header lines are left.
  auto head = lines(first->substr(0, first->find("\r\n\r\n")));
  ASSERT_EQ(head.size(), 8u) << *first;
  EXPECT_EQ(head[0], "From: \"Fennick, Manager\" <noreply@shop.test>");
  EXPECT_EQ(head[1], "To: ann@shop.test");
  EXPECT_EQ(head[2], "Subject: =?UTF-8?B?WmHFvMOzxYLEhw==?=");
  EXPECT_EQ(head[3], "Date: Thu, 24 Dec 2026 23:42:55 +0000");
  // The part after the @ is the domain of the sender's address.
  EXPECT_THAT(head[4], MatchesRegex("Message-ID: <[0-9a-f]{32}@shop\\.test>"));
  EXPECT_EQ(head[5], "MIME-Version: 1.0");
  EXPECT_EQ(head[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(head[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_NE(lines(*second)[4], head[4]) << "each message has an id of its own";
  // The closing "=" is a soft line break: the body ends in CRLF, yet decodes without an added line
  // feed.
  EXPECT_EQ(first->substr(first->find("\r\n\r\n") + 4), "<p>hi</p>=\r\n");

  message.fromName = "Żaneta";
  auto encodedName = Compose(message, now);
  ASSERT_TRUE(encodedName);
  // An encoded name stands without quotes, unlike the ASCII name with a comma above.
  EXPECT_THAT(*encodedName, HasSubstr("From: =?UTF-8?B?xbthbmV0YQ==?= <noreply@shop.test>\r\n"));

  // One field at a time gets a line break that would start a header of its own; Compose must
  // refuse the message. The same message composed well just before, so the broken field is what
  // makes it fail.
  for (auto broken : {&Message::to, &Message::subject, &Message::fromName}) {
    Message bad = message;
    bad.*broken = "x\r\nBcc: other@shop.test";
    EXPECT_FALSE(Compose(bad, now));
  }
}

}  // namespace
}  // namespace korvo::emailService::mime
