#include "service/emailService/mime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <vector>

#include "../support/mail_text.hpp"
#include "utils/base64/base64.hpp"
#include "utils/text/text.hpp"

namespace korvo::emailService::mime {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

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

// A header field as a reader of RFC 2047 sees it.
struct ReadField {
  std::string name;
  std::string text;                   // unfolded, encoded words decoded
  std::vector<std::string> adjacent;  // each encoded word followed by another, decoded
};

// Reads "Name: value" over folded lines: the folds removed, each encoded
// word decoded, the white space between two adjacent encoded words dropped
// (RFC 2047 6.2). Checks that every line is short and that no word splits
// a UTF-8 character (when utf8 says the text is UTF-8).
ReadField readField(const std::string& field, bool utf8 = true) {
  ReadField read;
  std::string unfolded;
  std::vector<std::string> fieldLines = lines(field);
  for (std::size_t i = 0; i < fieldLines.size(); ++i) {
    const std::string& line = fieldLines[i];
    bool encoded = line.find("=?") != std::string::npos;
    EXPECT_LE(line.size(), encoded ? 76u : 78u) << line;
    if (i > 0) {
      EXPECT_TRUE(line.starts_with(" ") || line.starts_with("\t")) << "a continuation line: " << line;
    }
    unfolded += line;
  }
  auto colon = unfolded.find(':');
  read.name = unfolded.substr(0, colon);
  std::string value = unfolded.substr(colon + 1);
  std::regex token("([ \t]*)([^ \t]+)");
  bool lastEncoded = false;
  std::string lastDecoded;
  for (std::sregex_iterator it(value.begin(), value.end(), token), done; it != done; ++it) {
    std::string blanks = (*it)[1], word = (*it)[2];
    std::smatch m;
    bool encoded = std::regex_match(word, m, std::regex(R"(=\?UTF-8\?B\?([A-Za-z0-9+/]*=*)\?=)"));
    std::string decoded = word;
    if (encoded) {
      std::string b64 = m[1];
      // The URL-safe decoder takes the standard alphabet's text once mapped.
      for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      auto raw = base64::DecodeURL(b64);
      EXPECT_TRUE(raw) << word;
      decoded = raw.value_or("");
      EXPECT_LE(word.size(), 75u) << "an encoded word's length";
      if (utf8 && !decoded.empty()) {
        EXPECT_NE(static_cast<unsigned char>(decoded[0]) & 0xc0, 0x80) << "a character cut: " << word;
      }
      if (lastEncoded) read.adjacent.push_back(lastDecoded);
    }
    bool first = it == std::sregex_iterator(value.begin(), value.end(), token);
    if (!first && !(encoded && lastEncoded)) read.text += blanks;
    read.text += decoded;
    lastEncoded = encoded;
    lastDecoded = decoded;
  }
  return read;
}

const std::string kPolish =
    "Potwierdź swój adres e-mail w Sklepie Internetowym Fennick: zażółć gęślą jaźń, łódź, źdźbło i "
    "żółw – wszystkie znaki na swoim miejscu 🇵🇱";

TEST(UnstructuredField, ReadsAsWrittenWithShortLinesAndWholeCharacters) {
  struct Case {
    std::string text;
    std::string read;     // empty: the text itself
    std::string exactly;  // when set, the field as written
  };
  const Case cases[] = {
      {"Verify your email address", "", "Subject: Verify your email address"},
      {"Tab\there", "", "Subject: Tab\there"},
      {"Line one\r\nLine two\nthree\rfour", "Line one Line two three four", ""},
      {"Zażółć", "", "Subject: =?UTF-8?B?WmHFvMOzxYLEhw==?="},
      {"Potwierdź swój adres e-mail", "", ""},
      {"Ünïcödé " + std::string(60, 'y') + " żółć żółć żółć żółć żółć żółć żółć żółć 🇵🇱🇵🇱🇵🇱", "", ""},
      {std::string(90, 'a'), "", ""},
      {"looks =?like?= a word", "", ""},
      {"A plain sentence long enough to be folded at one of its blanks, and perhaps at two of them, "
       "when it goes on",
       "", ""},
      {kPolish, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string field = UnstructuredField("Subject", c.text);
    if (!c.exactly.empty()) {
      EXPECT_EQ(field, c.exactly);
    }
    ReadField read = readField(field);
    EXPECT_EQ(read.name, "Subject");
    EXPECT_EQ(read.text, c.read.empty() ? c.text : c.read);
    // Only a word longer than an encoded word holds may be cut between letters.
    std::regex longWord("[^ \t]{40,}");
    if (!std::regex_search(c.text, longWord)) {
      for (const std::string& word : read.adjacent) EXPECT_TRUE(word.ends_with(" ")) << "cut inside a word: " << word;
    }
  }
  // Not UTF-8 at all: cut anywhere, still read back byte for byte.
  std::string bytes = std::string(20, 'x') + std::string(40, '\xc5');
  EXPECT_EQ(readField(UnstructuredField("Subject", bytes), false).text, bytes);
  // ASCII words stay words: only the text outside ASCII is encoded.
  EXPECT_EQ(lines(UnstructuredField("Subject", kPolish))[0].substr(0, 18), "Subject: =?UTF-8?B");
  EXPECT_THAT(UnstructuredField("Subject", kPolish), HasSubstr(" adres e-mail w "));
}

TEST(AddressField, FoldsLongNamesAndAddressesAndReadsAsWritten) {
  const std::string address = "noreply@shop.example.com";
  struct Case {
    std::string name;
    std::string expectedName;  // empty: the name itself
  };
  const Case cases[] = {
      {"Fennick Manager", ""},
      {"Fennick, Manager \"Ann\" \\o/", ""},
      {std::string("Fennick Manager of the ") + std::string(60, 'x') + " shop", ""},
      {"Sklep Internetowy Fennick, obsługa klienta i zamówień hurtowych – Zażółć gęślą jaźń 24/7", ""},
      {"Sklep Internetowy Fennick Manager, Customer Service, Wholesale Orders and Returns Dept", ""},
      {"Żółć gęślą jaźń łódź źdźbło żółw ćma ślęża, żółć gęślą jaźń łódź źdźbło żółw ćma ślęża", ""},
      {"Line\nbreak", "Line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string field = AddressField("From", c.name, address);
    ReadField read = readField(field);
    EXPECT_EQ(read.name, "From");
    std::string want = c.expectedName.empty() ? c.name : c.expectedName;
    // A quoted name reads back with its quotes and escapes.
    if (want.find_first_of(",\"\\") != std::string::npos && want.find("ó") == std::string::npos) {
      std::string quoted = "\"";
      for (char ch : want) quoted += (ch == '"' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
      want = quoted + "\"";
    }
    EXPECT_EQ(read.text, want + " <" + address + ">");
  }

  // An address too long for a line folds after its "@", and only then.
  const std::string local(64, 'l');
  const std::string domain = std::string(60, 'd') + ".example.com";
  EXPECT_EQ(AddressField("To", "", "ann@shop.test"), "To: ann@shop.test");
  EXPECT_EQ(AddressField("To", "", local + "@" + domain), "To: " + local + "@\r\n " + domain);
  EXPECT_EQ(AddressField("From", "Fennick", local + "@x.test"), "From: Fennick\r\n <" + local + "@x.test>");
  EXPECT_EQ(AddressField("From", "", "noreply@x.test"), "From: noreply@x.test");
}

TEST(Compose, WritesTheMIMEHeadersAndARandomMessageID) {
  Message message{.fromName = "Fennick, Manager",
                  .fromEmail = "noreply@shop.test",
                  .to = "ann@shop.test",
                  .subject = "Zażółć",
                  .html = "<p>hi</p>"};
  auto now = std::chrono::system_clock::from_time_t(1798155775);  // Thu, 24 Dec 2026 23:42:55 UTC
  auto first = Compose(message, now);
  auto second = Compose(message, now);
  ASSERT_TRUE(first && second);
  auto head = lines(first->substr(0, first->find("\r\n\r\n")));
  ASSERT_EQ(head.size(), 8u) << *first;
  EXPECT_EQ(head[0], "From: \"Fennick, Manager\" <noreply@shop.test>");
  EXPECT_EQ(head[1], "To: ann@shop.test");
  EXPECT_EQ(head[2], "Subject: =?UTF-8?B?WmHFvMOzxYLEhw==?=");
  EXPECT_EQ(head[3], "Date: Thu, 24 Dec 2026 23:42:55 +0000");
  EXPECT_THAT(head[4], MatchesRegex("Message-ID: <[0-9a-f]{32}@shop\\.test>"));
  EXPECT_EQ(head[5], "MIME-Version: 1.0");
  EXPECT_EQ(head[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(head[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_NE(lines(*second)[4], head[4]) << "each message has an id of its own";
  EXPECT_EQ(first->substr(first->find("\r\n\r\n") + 4), "<p>hi</p>=\r\n");

  message.fromName = "Żaneta";
  auto encodedName = Compose(message, now);
  ASSERT_TRUE(encodedName);
  EXPECT_THAT(*encodedName, HasSubstr("From: =?UTF-8?B?xbthbmV0YQ==?= <noreply@shop.test>\r\n"));

  // A line break in a text is a blank: it starts no header of its own; in
  // an address, or any other control character, it fails the message.
  for (auto text : {&Message::subject, &Message::fromName}) {
    Message broken = message;
    broken.*text = "x\r\nBcc: other@shop.test\tTAB";
    auto composed = Compose(broken, now);
    ASSERT_TRUE(composed);
    EXPECT_THAT(*composed, Not(HasSubstr("\r\nBcc:")));
    broken.*text = "x\x01";
    EXPECT_FALSE(Compose(broken, now));
  }
  for (const char* to : {"x@shop.test\r\nBcc: other@shop.test", "x\t@shop.test", "x@shop.test\n"}) {
    Message broken = message;
    broken.to = to;
    EXPECT_FALSE(Compose(broken, now));
  }
}

// What tests/integration/parse_mail.py prints of message.
std::string pythonReads(const std::string& message) {
  auto path = std::filesystem::temp_directory_path() / ("mime-test-" + std::to_string(::getpid()) + ".eml");
  std::ofstream(path, std::ios::binary) << message;
  std::string out;
  if (FILE* pipe = ::popen(
          ("/usr/bin/python3 " KORVO_SOURCE_DIR "/tests/integration/parse_mail.py " + path.string()).c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  return out;
}

// The whole message as Python's email package reads it: a long display
// name and recipient, a subject with a TAB and Polish letters, all as
// written and without defects.
TEST(Compose, PythonsEmailPackageReadsTheHeadersAsWritten) {
  // Python keeps the blank between two encoded words of a display name, which
  // RFC 2047 drops; in this name no run of words outside ASCII needs two.
  const std::string name = "Sklep Internetowy Fennick: obsługa klienta i zamówień hurtowych – Zażółć gęślą jaźń, 24h/7";
  ASSERT_EQ(*text::CountUtf8(name), 90u);
  const std::string to = std::string(64, 'l') + "@" + std::string(60, 'd') + ".example.com";
  const std::string subject = "Potwierdź\tswój adres – " + kPolish;
  for (const std::string& fromName :
       {name, std::string("Fennick Manager, Customer Service and Wholesale Orders, Returns and Claims")}) {
    SCOPED_TRACE(fromName);
    auto composed = Compose({.fromName = fromName,
                             .fromEmail = "noreply@shop.example.com",
                             .to = to,
                             .subject = subject,
                             .html = "<p>hi</p>"},
                            std::chrono::system_clock::now());
    ASSERT_TRUE(composed);
    for (const std::string& line : lines(composed->substr(0, composed->find("\r\n\r\n")))) {
      EXPECT_LE(line.size(), 78u) << line;
    }
    std::string parsed = pythonReads(*composed);
    auto json = nlohmann::json::parse(parsed, nullptr, false);
    ASSERT_TRUE(json.is_object()) << parsed;
    EXPECT_EQ(json["defects"], nlohmann::json::array());
    EXPECT_EQ(json["from_name"], fromName);
    EXPECT_EQ(json["from_address"], "noreply@shop.example.com");
    EXPECT_EQ(json["to"], to);
    EXPECT_EQ(json["subject"], subject);
  }
}

}  // namespace
}  // namespace korvo::emailService::mime
