#include "service/emailService/mime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "utils/base64/base64.hpp"
#include "utils/mailbox/mailbox.hpp"
#include "utils/random/random.hpp"
#include "utils/text/text.hpp"
#include "utils/timefmt/timefmt.hpp"

namespace korvo::emailService::mime {
namespace {

using errors::Error;
using errors::Fail;

// Characters of a body line, not counting its CRLF (RFC 2045 6.7).
constexpr std::size_t kLineLimit = 76;
// Characters of a header line, not counting its CRLF (RFC 5322 2.1.1), and
// of one that holds an encoded word (RFC 2047 section 2).
constexpr std::size_t kFieldLine = 78;
constexpr std::size_t kEncodedLine = 76;
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";

// Printable ASCII but the blank (RFC 5234 VCHAR).
bool isVisibleASCII(char ch) { return ch > 0x20 && ch < 0x7f; }

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

bool isContinuation(char ch) { return (static_cast<unsigned char>(ch) & 0xc0) == 0x80; }

std::string escaped(char ch) { return fmt::format("={:02X}", static_cast<unsigned char>(ch)); }

// One header field, folded as it is written: a token that does not fit its
// line starts a new one, the fold put before the white space that precedes
// it.
class Folded {
 public:
  explicit Folded(std::string_view name) : out_(std::string(name) + ":"), line_(out_.size()) {}

  static bool FitsAlone(std::size_t size, bool encoded) { return 1 + size <= limit(encoded); }
  bool Fits(std::string_view sep, std::size_t size, bool encoded) const {
    return line_ + sep.size() + size <= limit(encoded || encodedOnLine_);
  }
  // The characters left for an encoded word after sep on this line.
  std::size_t EncodedRoom(std::string_view sep) const {
    std::size_t used = line_ + sep.size();
    return used < kEncodedLine ? kEncodedLine - used : 0;
  }
  // Whether the line holds no token yet; such a line is never folded.
  bool Fresh() const { return !tokenOnLine_; }

  // Appends sep (white space, or nothing) and token, folding first when
  // they do not fit; a fold where sep is nothing adds a blank.
  void Put(std::string_view sep, std::string_view token, bool encoded) {
    if (!Fits(sep, token.size(), encoded) && !Fresh()) {
      out_ += "\r\n";
      line_ = 0;
      encodedOnLine_ = false;
      if (sep.empty()) sep = " ";
    }
    out_ += sep;
    out_ += token;
    line_ += sep.size() + token.size();
    tokenOnLine_ = true;
    encodedOnLine_ = encodedOnLine_ || encoded;
  }

  std::string Take() { return std::move(out_); }

 private:
  static std::size_t limit(bool encoded) { return encoded ? kEncodedLine : kFieldLine; }

  std::string out_;
  std::size_t line_;
  bool tokenOnLine_ = false;
  bool encodedOnLine_ = false;
};

// The text with each line break (CRLF, CR or LF) as one blank: a header
// value is one line once unfolded.
std::string lineBreaksAsBlanks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return out;
}

struct Word {
  std::string_view sep;  // the white space before it
  std::string_view text;
};

// The words of text between its blanks; blanks before the first and after
// the last are dropped.
std::vector<Word> wordsOf(std::string_view text) {
  std::vector<Word> words;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t start = p;
    while (p < text.size() && isBlank(text[p])) ++p;
    std::size_t end = p;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (end == p) break;
    words.push_back({words.empty() ? " " : text.substr(start, p - start), text.substr(p, end - p)});
    p = end;
  }
  return words;
}

// The UTF-8 bytes that an encoded word of at most room characters holds.
std::size_t wordBytes(std::size_t room) {
  return room < kWordStart.size() + kWordEnd.size() ? 0 : (room - kWordStart.size() - kWordEnd.size()) / 4 * 3;
}

struct Cut {
  std::size_t size;
  bool good;  // the whole text, or after a blank
};

// Where to end an encoded word of at most maxBytes of text: between two
// characters, after the last blank that fits where there is one.
Cut cutFor(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return {text.size(), true};
  std::size_t n = maxBytes;
  while (n > 0 && isContinuation(text[n])) --n;
  // Bytes that are not UTF-8 are cut where they fall.
  if (n == 0) n = maxBytes;
  std::size_t blank = text.substr(0, n).find_last_of(" \t");
  if (blank != std::string_view::npos && blank > 0) return {blank + 1, true};
  return {n, false};
}

// Writes run (words and the blanks between them) as encoded words. Blanks
// between two encoded words are ignored by readers (RFC 2047 6.2), so the
// run's own blanks travel inside the words.
void putEncoded(Folded& field, std::string_view sep, std::string_view run) {
  while (!run.empty()) {
    Cut cut = cutFor(run, wordBytes(field.EncodedRoom(sep)));
    Cut fresh = cutFor(run, wordBytes(kEncodedLine - 1));
    // A new line where it saves a word (readers differ on the blank
    // between two), or gives a cut at a blank, or at least a longer word.
    bool better = fresh.size == run.size() || !cut.good;
    if (cut.size == 0 || (cut.size < run.size() && better && !field.Fresh())) cut = fresh;
    field.Put(sep, std::string(kWordStart) + base64::Encode(run.substr(0, cut.size)) + std::string(kWordEnd), true);
    run.remove_prefix(cut.size);
    sep = " ";
  }
}

// Writes text as words, those that plain passes as they are, each run of
// the others as encoded words.
template <typename Plain>
void putText(Folded& field, std::string_view text, Plain plain) {
  std::vector<Word> words = wordsOf(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (plain(words[i].text)) {
      field.Put(words[i].sep, words[i].text, false);
      continue;
    }
    std::size_t last = i;
    while (last + 1 < words.size() && !plain(words[last + 1].text)) ++last;
    const char* end = words[last].text.data() + words[last].text.size();
    putEncoded(field, words[i].sep, std::string_view(words[i].text.data(), end - words[i].text.data()));
    i = last;
  }
}

// Whether word may stand as it is, its characters passing allowed: it
// could not be taken for an encoded word and fits a line of its own.
template <typename Allowed>
bool plainWord(std::string_view word, Allowed allowed) {
  return std::all_of(word.begin(), word.end(), allowed) && word.find("=?") == std::string_view::npos &&
         Folded::FitsAlone(word.size(), false);
}

// A display name: ASCII with characters atoms cannot hold is one quoted
// string (folded at its blanks); anything else atoms and encoded words.
void putDisplayName(Folded& field, std::string_view name) {
  constexpr auto printable = [](char ch) { return isVisibleASCII(ch) || isBlank(ch); };
  bool quote = std::all_of(name.begin(), name.end(), printable) && name.find("=?") == std::string_view::npos &&
               !std::all_of(name.begin(), name.end(), [](char ch) { return mailbox::IsAtext(ch) || isBlank(ch); });
  if (!quote) {
    putText(field, name, [](std::string_view word) { return plainWord(word, mailbox::IsAtext); });
    return;
  }
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  putText(field, quoted + '"', [](std::string_view) { return true; });
}

// An address, in angle brackets after a display name; folded after its
// "@" only when it fits no line as a whole.
void putAddress(Folded& field, std::string_view address, bool angled) {
  std::string whole = angled ? "<" + std::string(address) + ">" : std::string(address);
  std::size_t at = whole.rfind('@');
  if (at == std::string::npos || field.Fits(" ", whole.size(), false) || Folded::FitsAlone(whole.size(), false)) {
    field.Put(" ", whole, false);
    return;
  }
  field.Put(" ", std::string_view(whole).substr(0, at + 1), false);
  field.Put("", std::string_view(whole).substr(at + 1), false);
}

// The domain of the sender's address, for Message-ID; "localhost" when it
// is not a plain host name.
std::string_view idDomain(std::string_view fromEmail) {
  auto at = fromEmail.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : fromEmail.substr(at + 1);
  bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
  });
  return plain ? domain : "localhost";
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  auto softBreak = [&] {
    out += "=\r\n";
    line = 0;
  };
  auto put = [&](std::string_view piece) {
    // One character is left for the "=" of a soft break.
    if (line + piece.size() > kLineLimit - 1) softBreak();
    out += piece;
    line += piece.size();
  };
  for (char ch : text) {
    bool literal = ch == ' ' || ch == '\t' || (ch > 0x20 && ch < 0x7f && ch != '=');
    if (literal) {
      put(std::string_view(&ch, 1));
    } else {
      put(escaped(ch));
    }
    // The source's own line ends start a new encoded line too.
    if (ch == '\n') softBreak();
  }
  // Every encoded line ends in a soft break, so the CRLF that ends the
  // message adds nothing to the text.
  if (line > 0) softBreak();
  return out;
}

std::string UnstructuredField(std::string_view name, std::string_view text) {
  Folded field(name);
  putText(field, lineBreaksAsBlanks(text), [](std::string_view word) { return plainWord(word, isVisibleASCII); });
  return field.Take();
}

std::string AddressField(std::string_view name, std::string_view displayName, std::string_view address) {
  Folded field(name);
  std::string text = lineBreaksAsBlanks(displayName);
  putDisplayName(field, text);
  putAddress(field, address, !wordsOf(text).empty());
  return field.Take();
}

std::string Date(std::chrono::system_clock::time_point t) {
  std::string date = timefmt::HTTPDate(t);
  return date.replace(date.size() - 3, 3, "+0000");
}

errors::Result<std::string> Compose(const Message& message, std::chrono::system_clock::time_point now) {
  auto breaksHeader = [](std::string_view value, std::string_view allowed) {
    return std::any_of(value.begin(), value.end(),
                       [&](char ch) { return text::IsControl(ch) && allowed.find(ch) == std::string_view::npos; });
  };
  constexpr std::string_view kTextControls = "\t\r\n";
  if (breaksHeader(message.fromEmail, "") || breaksHeader(message.to, "") ||
      breaksHeader(message.fromName, kTextControls) || breaksHeader(message.subject, kTextControls)) {
    return Fail(Error("an e-mail header value holds a control character"));
  }
  auto id = random::Hex(16);
  if (!id) return Fail(Error::Wrap("cannot make a Message-ID: %w", id.error()));
  return fmt::format(
      "{}\r\n{}\r\n{}\r\nDate: {}\r\nMessage-ID: <{}@{}>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n{}",
      AddressField("From", message.fromName, message.fromEmail), AddressField("To", "", message.to),
      UnstructuredField("Subject", message.subject), Date(now), *id, idDomain(message.fromEmail),
      QuotedPrintable(message.html));
}

}  // namespace korvo::emailService::mime
