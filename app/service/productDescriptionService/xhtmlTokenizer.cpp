/*
 * Splits XHTML into tokens in one forward pass and checks its form on the way. Next picks a reader
 * by the bytes at the current position; the reader fills the caller's token and moves the position
 * past what it read. Start tags push onto a stack of open elements and a list of namespace
 * declarations, end tags pop both, and names are resolved against the declarations then in scope.
 * The first error ends the reading and is returned again by later calls. The input is viewed and
 * not copied, so it must outlive the tokenizer.
 */
#include "service/productDescriptionService/xhtmlTokenizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "service/productDescriptionService/htmlEntities.hpp"
#include "utils/text/text.hpp"

namespace korvo::productDescriptionService {
namespace {

using text::AppendUtf8;
using text::DecodeUtf8;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::size_t npos = std::string_view::npos;

// Bytes that end a plain run of character data, one bit per kind of run.
// Control characters, CR and every non-ASCII byte stop all of them.
enum : std::uint8_t { kStopText = 1, kStopCdata = 2, kStopDouble = 4, kStopSingle = 8, kStopAll = 15 };

// A quote stops only the value it could close, so the apostrophe in title="it's" is part of a
// plain run. In CDATA '<' and '&' are plain, and ']' stops because it may begin the closing "]]>".
constexpr auto kStops = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = (b == '\t' || b == '\n') ? 0 : kStopAll;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kStopAll;
  t['<'] = t['&'] = kStopText | kStopDouble | kStopSingle;
  t[']'] = kStopText | kStopCdata;
  t['"'] = kStopDouble;
  t['\''] = kStopSingle;
  return t;
}();

// ASCII bytes of XML names.
enum : std::uint8_t { kNameChar = 1, kNameStart = 2 };

// Digits, '-' and '.' lack kNameStart, so h1 is read as a name and 1h is not.
constexpr auto kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 'a'; b <= 'z'; ++b) t[b] = t[b - 'a' + 'A'] = kNameChar | kNameStart;
  t['_'] = t[':'] = kNameChar | kNameStart;
  for (int b = '0'; b <= '9'; ++b) t[b] = kNameChar;
  t['-'] = t['.'] = kNameChar;
  return t;
}();

// Covers the non-ASCII ranges alone: it is false for 'a'. ASCII bytes are looked up in kNameBytes,
// so callers must separate the two cases first, as readName does.
bool IsNameStart(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Applied to the values of numeric references. It turns down 0, the surrogates D800 to DFFF and
// the capped value 0x110000.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Setting bit 0x20 folds upper case onto lower case. The neighbours '@' and '[' become '`' and
// '{', which lie just outside 'a' to 'z'.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, AsciiLower, AsciiLower);
}

// The value of the pseudo-attribute name="..." (or '...') of an XML
// declaration's content, when present.
std::optional<std::string_view> PseudoAttribute(std::string_view s, std::string_view name) {
  // Tries each occurrence of the name until one is a real attribute: it must stand at the start or
  // after white space, and be followed by '=' and a closed quoted value. Text such as xversion="2"
  // is passed over.
  for (std::size_t at = s.find(name); at != npos; at = s.find(name, at + 1)) {
    if (at > 0 && !IsSpace(s[at - 1])) continue;
    std::size_t p = at + name.size();
    while (p < s.size() && IsSpace(s[p])) ++p;
    if (p == s.size() || s[p] != '=') continue;
    ++p;
    while (p < s.size() && IsSpace(s[p])) ++p;
    if (p == s.size() || (s[p] != '"' && s[p] != '\'')) continue;
    const std::size_t close = s.find(s[p], p + 1);
    if (close != npos) return s.substr(p + 1, close - p - 1);
  }
  return std::nullopt;
}

}  // namespace

XHTMLTokenizer::XHTMLTokenizer(std::string_view input) : in_(input) {}

errors::Result<bool> XHTMLTokenizer::Next(Token& token) {
  // An empty-element tag yields two tokens: <br/> gives its start tag on one call and the matching
  // end tag here on the next, without reading further input.
  if (pendingEnd_) {
    pendingEnd_ = false;
    emitEnd(token, open_.back().qname);
    return true;
  }
  while (!error_ && pos_ < in_.size()) {
    if (!readToken(token)) break;
    // A run of empty CDATA sections yields no token.
    if (token.kind != TokenKind::text || !token.data.empty()) return true;
  }
  // Reaching the end of the input with elements still open is an error; the innermost one is
  // named.
  if (!error_ && !open_.empty())
    fail(in_.size(), fmt::format("unexpected end of input: element <{}> is not closed", open_.back().qname));
  if (error_) return errors::Fail(*error_);
  return false;
}

bool XHTMLTokenizer::readToken(Token& token) {
  // A CDATA section also begins with "<!", so it must be recognised before the switch, which would
  // take it for a declaration.
  if (in_[pos_] != '<' || at("<![CDATA[")) return readText(token);
  // A '<' as the last byte selects the default case, where readStartTag reports the missing name.
  switch (pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0') {
    case '/': return readEndTag(token);
    case '?': return readProcInst(token);
    case '!': return at("<!--") ? readComment(token) : readDeclaration(token);
    default: return readStartTag(token);
  }
}

// Character data up to the next markup other than a CDATA section, which
// joins the text.
bool XHTMLTokenizer::readText(Token& token) {
  // Text and CDATA sections are appended to the same data, so a<![CDATA[b]]>c gives one token
  // holding abc.
  begin(token, TokenKind::text);
  for (;;) {
    if (at("<![CDATA[")) {
      pos_ += 9;
      if (!readChars(Chars::cdata, token.data)) return false;
    } else if (pos_ == in_.size() || in_[pos_] == '<') {
      return true;
    } else if (!readChars(Chars::text, token.data)) {
      return false;
    }
  }
}

// Appends decoded characters to out, up to the '<' or end of a text, past
// the "]]>" of a CDATA section or past the closing quote of an attribute
// value. Plain runs are copied in one piece.
bool XHTMLTokenizer::readChars(Chars mode, std::string& out) {
  // Indexed by the value of mode, so the order must match the order of the Chars enumerators.
  static constexpr std::uint8_t kMask[] = {kStopText, kStopCdata, kStopDouble, kStopSingle};
  const std::uint8_t mask = kMask[static_cast<int>(mode)];
  const std::size_t n = in_.size();
  std::size_t p = pos_;
  for (;;) {
    const std::size_t run = p;
    while (p < n) {
      const auto b = static_cast<unsigned char>(in_[p]);
      if (!(kStops[b] & mask)) {
        ++p;
        continue;
      }
      char32_t cp = 0;
      // An ASCII stop byte gets length 0 and ends the run; a valid non-ASCII character is passed
      // over and stays in it. U+FFFE and U+FFFF decode but are not XML characters, so they too go
      // to the switch.
      const std::size_t len = b < 0x80 ? 0 : DecodeUtf8(in_, p, cp);
      if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) break;
      p += len;
    }
    out.append(in_.data() + run, p - run);
    // Text may end with the input, while a CDATA section or an attribute value still needs its
    // closing mark.
    if (p == n) {
      pos_ = p;
      if (mode == Chars::text) return true;
      return fail(n, mode == Chars::cdata ? "unexpected end of input in a CDATA section"
                                          : "unexpected end of input in an attribute value");
    }
    const auto b = static_cast<unsigned char>(in_[p]);
    switch (b) {
      // Leaves the position on the '<' so that readText can tell a CDATA section from other
      // markup.
      case '<': pos_ = p; return mode == Chars::text || fail(p, "'<' in an attribute value");
      // readReference works on pos_, so the local position is stored before the call and fetched
      // again after it.
      case '&':
        pos_ = p;
        if (!readReference(out)) return false;
        p = pos_;
        break;
      case ']':
        // A bracket that does not begin "]]>" is copied and the scan moves one byte, so in CDATA
        // the input a]]]> gives a] and then closes.
        if (in_.compare(p, 3, "]]>") == 0) {
          pos_ = p + 3;
          return mode == Chars::cdata || fail(p, "']]>' in text outside a CDATA section");
        }
        out.push_back(']');
        ++p;
        break;
      case '"':
      // The mask stops at the quote that opened the value and not at the other kind, so this is
      // the closing one.
      case '\'': pos_ = p + 1; return true;
      // CR LF and a lone CR both become one LF. A CR written as &#13; goes through readReference
      // and stays a CR.
      case '\r':
        out.push_back('\n');
        p += in_.compare(p, 2, "\r\n") == 0 ? 2 : 1;
        break;
      default: {
        // Reached by control characters, by bytes that do not decode and by U+FFFE or U+FFFF. The
        // byte itself is the code point to report for a control character.
        char32_t cp = b;
        if (b >= 0x80 && DecodeUtf8(in_, p, cp) == 0) return fail(p, "bytes that are not UTF-8");
        return fail(p, fmt::format("character U+{:04X} is not allowed", static_cast<std::uint32_t>(cp)));
      }
    }
  }
}

// Replaces the reference at pos_ ("&...;") with its character.
bool XHTMLTokenizer::readReference(std::string& out) {
  // Kept so that errors point at the '&' and not at the place where reading stopped.
  const std::size_t amp = pos_;
  std::size_t p = amp + 1;
  char32_t cp = 0;
  if (p < in_.size() && in_[p] == '#') {
    const bool hex = ++p < in_.size() && in_[p] == 'x';
    if (hex) ++p;
    const std::size_t digits = p;
    std::uint32_t value = 0;  // kept just above the largest code point
    // For &#x41; the value goes from 4 to 4 * 16 + 1 = 65, the letter A. The cap keeps a long run
    // of digits from wrapping round to an allowed value: 0x110000 * 16 + 15 still fits in 32 bits,
    // and IsXmlChar rejects the capped result.
    for (int d; p < in_.size() && (d = DigitValue(in_[p], hex)) >= 0; ++p)
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
    if (p == digits || p == in_.size() || in_[p] != ';') return fail(amp, "malformed character reference");
    if (!IsXmlChar(value))
      return fail(amp, fmt::format("character reference {} names a character that is not allowed",
                                   in_.substr(amp, p + 1 - amp)));
    cp = value;
  } else {
    while (p < in_.size() && IsAsciiAlnum(in_[p])) ++p;
    const std::string_view name = in_.substr(amp + 1, p - amp - 1);
    if (name.empty()) return fail(amp, "'&' that starts no reference");
    if (p == in_.size() || in_[p] != ';') return fail(amp, fmt::format("missing ';' after &{}", name));
    // A lookup result of 0 means an unknown name.
    cp = name == "apos" ? U'\'' : LookupHtmlEntity(name);
    if (cp == 0) return fail(amp, fmt::format("unknown entity &{};", name));
  }
  AppendUtf8(out, cp);
  pos_ = p + 1;
  return true;
}

bool XHTMLTokenizer::readStartTag(Token& token) {
  ++pos_;
  const std::string_view qname = readName();
  if (qname.empty()) return fail(pos_, "expected an element name after '<'");
  begin(token, TokenKind::startTag);
  attrNames_.clear();
  bool empty = false;
  for (;;) {
    const bool spaced = skipSpace();
    if (pos_ == in_.size()) return fail(pos_, fmt::format("unexpected end of input in start tag <{}>", qname));
    if (in_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (in_[pos_] == '/') {
      if (!at("/>")) return fail(pos_, fmt::format("expected '/>' in start tag <{}>", qname));
      pos_ += 2;
      empty = true;
      break;
    }
    if (!spaced) return fail(pos_, fmt::format("expected white space, '>' or '/>' in start tag <{}>", qname));
    // The number of names read so far is the slot of the next attribute. A name is added once its
    // value has been read, so attrNames_[i] and token.attrs[i] belong together.
    if (!readAttribute(qname, attrAt(token, attrNames_.size()))) return false;
  }
  // The token may come in with attributes of an earlier start tag: after five there and two here,
  // three are moved to the spares.
  keepAttrs(token, attrNames_.size());

  // The element's own declarations apply to its name and its attributes.
  open_.push_back({qname, nsDecls_.size()});
  // All declarations are entered before any name is resolved, since a prefix may be used ahead of
  // its declaration in the same tag, as in <x:a x:b="1" xmlns:x="u">.
  for (std::size_t i = 0; i < attrNames_.size(); ++i) {
    const std::string_view name = attrNames_[i];
    if (name == "xmlns") pushNamespace({}, token.attrs[i].value);
    if (name.size() > 6 && name.starts_with("xmlns:")) pushNamespace(name.substr(6), token.attrs[i].value);
  }
  resolve(qname, true, token.name);
  for (std::size_t i = 0; i < attrNames_.size(); ++i) resolve(attrNames_[i], false, token.attrs[i].name);
  // Makes the following call of Next deliver the end tag, which also takes the element off the
  // stack.
  pendingEnd_ = empty;
  return true;
}

bool XHTMLTokenizer::readAttribute(std::string_view element, Attr& attr) {
  const std::string_view name = readName();
  if (name.empty()) return fail(pos_, fmt::format("unexpected character in start tag <{}>", element));
  skipSpace();
  if (pos_ == in_.size() || in_[pos_] != '=') return fail(pos_, fmt::format("attribute {} has no '=' and value", name));
  ++pos_;
  skipSpace();
  const char quote = pos_ < in_.size() ? in_[pos_] : '\0';
  if (quote != '"' && quote != '\'') return fail(pos_, fmt::format("value of attribute {} is not in quotes", name));
  ++pos_;
  // The slot may still hold an earlier attribute's value, and readChars appends.
  attr.value.clear();
  if (!readChars(quote == '"' ? Chars::attrDouble : Chars::attrSingle, attr.value)) return false;
  attrNames_.push_back(name);
  return true;
}

bool XHTMLTokenizer::readEndTag(Token& token) {
  const std::size_t start = pos_;
  pos_ += 2;
  const std::string_view qname = readName();
  if (qname.empty()) return fail(pos_, "expected an element name after '</'");
  skipSpace();
  if (pos_ == in_.size() || in_[pos_] != '>') return fail(pos_, fmt::format("expected '>' after </{}", qname));
  ++pos_;
  if (open_.empty()) return fail(start, fmt::format("unexpected end element </{}>", qname));
  // Both names are resolved in the same scope, so equal spellings match.
  const std::string_view open = open_.back().qname;
  // Different spellings can still name the same element: with a and b bound to one namespace,
  // </b:p> closes <a:p>. So the local names and the namespaces are compared, not the prefixes.
  if (qname != open) {
    Name opened, closing;
    resolve(open, true, opened);
    resolve(qname, true, closing);
    if (opened.local != closing.local) return fail(start, fmt::format("element <{}> closed by </{}>", open, qname));
    if (opened.space != closing.space)
      return fail(start, fmt::format("element <{}> in namespace \"{}\" closed by </{}> in namespace \"{}\"", open,
                                     opened.space, qname, closing.space));
  }
  emitEnd(token, qname);
  return true;
}

void XHTMLTokenizer::emitEnd(Token& token, std::string_view qname) {
  begin(token, TokenKind::endTag);
  // Must come before popElement, because the element's own declarations still apply to its end
  // tag: the end of <p xmlns="u"> carries the namespace u.
  resolve(qname, true, token.name);
  popElement();
}

bool XHTMLTokenizer::readComment(Token& token) {
  const std::size_t from = pos_ + 4;
  const std::size_t end = commentEnd(pos_);
  if (end == npos) return false;
  begin(token, TokenKind::comment);
  token.data.assign(in_.substr(from, end - from));
  pos_ = end + 3;
  return true;
}

// The position of the "-->" that closes the comment opened by the "<!--" at
// start; npos, with the error set, when the comment is unterminated or
// holds "--".
std::size_t XHTMLTokenizer::commentEnd(std::size_t start) {
  // The search starts behind the opening "<!--", so its own dashes cannot close the comment and
  // "<!-->" is not a complete one.
  const std::size_t dashes = in_.find("--", start + 4);
  if (dashes == npos || dashes + 2 == in_.size()) {
    fail(start, "unterminated comment");
    return npos;
  }
  if (in_[dashes + 2] != '>') {
    fail(dashes, "'--' inside a comment");
    return npos;
  }
  return dashes;
}

bool XHTMLTokenizer::readProcInst(Token& token) {
  const std::size_t start = pos_;
  pos_ += 2;
  const std::string_view target = readName();
  if (target.empty()) return fail(pos_, "expected a target name after '<?'");
  std::string_view content;
  // White space is required between the target and any content. It is skipped, while white space
  // before the "?>" stays in the data.
  if (!at("?>")) {
    if (!skipSpace()) return fail(pos_, fmt::format("expected white space or '?>' after <?{}", target));
    const std::size_t end = in_.find("?>", pos_);
    if (end == npos) return fail(start, "unterminated processing instruction");
    content = in_.substr(pos_, end - pos_);
    pos_ = end;
  }
  pos_ += 2;
  if (target == "xml" && !checkXmlDeclaration(content, start)) return false;
  begin(token, TokenKind::procInst);
  token.target.assign(target);
  token.data.assign(content);
  return true;
}

// Only values that are present are checked, so a declaration without version or encoding passes.
// Another encoding is turned down because the input is decoded as UTF-8.
bool XHTMLTokenizer::checkXmlDeclaration(std::string_view content, std::size_t offset) {
  if (const auto version = PseudoAttribute(content, "version"); version && *version != "1.0")
    return fail(offset, fmt::format("unsupported XML version \"{}\"", *version));
  if (const auto encoding = PseudoAttribute(content, "encoding"); encoding && !EqualsIgnoreCase(*encoding, "utf-8"))
    return fail(offset, fmt::format("unsupported encoding \"{}\"", *encoding));
  return true;
}

// "<!NAME ...>" up to the ">" that closes it: quoted text, comments and
// nested "<...>" (an internal subset's declarations) are skipped over, so a
// ">" inside any of them does not end the declaration. The token holds the
// whole text, comments included.
bool XHTMLTokenizer::readDeclaration(Token& token) {
  const std::size_t start = pos_;
  pos_ += 2;
  const std::size_t from = pos_;
  if (readName().empty()) return fail(pos_, "expected a declaration name after '<!'");
  char quote = 0;
  std::size_t depth = 0;
  // Depth counts the open nested "<". In <!DOCTYPE a [<!ELEMENT b (c)>]> the inner declaration
  // raises it to 1, its ">" brings it back to 0, and the last ">" ends the token.
  for (; pos_ < in_.size(); ++pos_) {
    const char c = in_[pos_];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (at("<!--")) {
      // Jumping over the whole comment keeps an apostrophe inside it from opening a quoted text
      // and a ">" from being counted.
      const std::size_t end = commentEnd(pos_);
      if (end == npos) return false;
      pos_ = end + 2;  // the loop steps past the '>'
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) {
        begin(token, TokenKind::declaration);
        token.data.assign(in_.substr(from, pos_ - from));
        ++pos_;
        return true;
      }
      --depth;
    }
  }
  return fail(start, "unterminated declaration");
}

// Returns an empty view and leaves the position unchanged when no name starts here; callers turn
// that into their own error. Colons are part of the name and are split off in resolve.
std::string_view XHTMLTokenizer::readName() {
  const std::size_t start = pos_;
  std::size_t p = pos_;
  while (p < in_.size()) {
    const auto b = static_cast<unsigned char>(in_[p]);
    const bool first = p == start;
    if (b < 0x80) {
      if (!(kNameBytes[b] & (first ? kNameStart : kNameChar))) break;
      ++p;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(in_, p, cp);
    if (len == 0 || !(first ? IsNameStart(cp) : IsNameChar(cp))) break;
    p += len;
  }
  pos_ = p;
  return in_.substr(start, p - start);
}

bool XHTMLTokenizer::skipSpace() {
  const std::size_t start = pos_;
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  return pos_ != start;
}

bool XHTMLTokenizer::at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

// nsInnermost_ maps a prefix to the index of its innermost declaration, and each declaration
// remembers the index it hides. With xmlns="a" at index 0 and an inner xmlns="b" at index 1, the
// map holds 1 and the inner entry keeps 0 for popElement to restore. The values lie one after
// another in nsValues_.
void XHTMLTokenizer::pushNamespace(std::string_view prefix, std::string_view value) {
  const std::size_t valueBegin = nsValues_.size();
  nsValues_.append(value);
  const auto [it, added] = nsInnermost_.try_emplace(prefix, nsDecls_.size());
  const std::size_t shadowed = added ? npos : it->second;
  it->second = nsDecls_.size();
  nsDecls_.push_back({prefix, valueBegin, nsValues_.size(), shadowed});
}

void XHTMLTokenizer::popElement() {
  const std::size_t mark = open_.back().nsMark;
  open_.pop_back();
  // An element without declarations of its own has nothing to undo, and nsDecls_[mark] below would
  // lie past the end.
  if (mark == nsDecls_.size()) return;
  // Values are appended in the order of the declarations, so cutting at the first one's start
  // drops those of this element and no others.
  nsValues_.resize(nsDecls_[mark].valueBegin);
  // Undone from the last to the first, so the map ends up as it was before the element. A prefix
  // that hid nothing is removed from it.
  while (nsDecls_.size() > mark) {
    const NsDecl& decl = nsDecls_.back();
    if (decl.shadowed == npos)
      nsInnermost_.erase(decl.prefix);
    else
      nsInnermost_[decl.prefix] = decl.shadowed;
    nsDecls_.pop_back();
  }
}

const XHTMLTokenizer::NsDecl* XHTMLTokenizer::lookup(std::string_view prefix) const {
  if (nsDecls_.empty()) return nullptr;
  const auto it = nsInnermost_.find(prefix);
  return it == nsInnermost_.end() ? nullptr : &nsDecls_[it->second];
}

// Splits a name as written into namespace and local part. A colon makes a
// prefix only with text on both sides of it.
void XHTMLTokenizer::resolve(std::string_view qname, bool element, Name& out) const {
  const std::size_t colon = qname.find(':');
  // Names such as ":a" and "a:" count as unprefixed and keep the colon in their local part.
  const bool prefixed = colon != npos && colon > 0 && colon + 1 < qname.size();
  const std::string_view prefix = prefixed ? qname.substr(0, colon) : std::string_view{};
  out.local.assign(prefixed ? qname.substr(colon + 1) : qname);
  if (prefix == "xml") {
    out.space.assign(kXmlNamespace);
  } else if (prefix == "xmlns" || (!prefixed && !element)) {
    // An attribute without a prefix gets an empty namespace, because a default namespace applies
    // to elements and not to attributes.
    out.space.assign(prefix);
  } else if (const NsDecl* decl = lookup(prefix)) {
    out.space.assign(nsValues_, decl->valueBegin, decl->valueEnd - decl->valueBegin);
  } else {
    // An undeclared prefix is no error: the prefix itself stands in as the namespace. For an
    // unprefixed element with no default namespace this leaves it empty.
    out.space.assign(prefix);
  }
}

void XHTMLTokenizer::begin(Token& token, TokenKind kind) {
  token.kind = kind;
  token.target.clear();
  token.data.clear();
  // A start tag keeps the old attributes so that attrAt can reuse their buffers; readStartTag
  // removes the surplus later.
  if (kind != TokenKind::startTag) keepAttrs(token, 0);
  // Tags are left out because resolve assigns both parts of their name.
  if (kind != TokenKind::startTag && kind != TokenKind::endTag) {
    token.name.space.clear();
    token.name.local.clear();
  }
}

// The i-th attribute slot of the token, taking the buffers of a spare one.
Attr& XHTMLTokenizer::attrAt(Token& token, std::size_t i) {
  if (i < token.attrs.size()) return token.attrs[i];
  if (spareAttrs_.empty()) return token.attrs.emplace_back();
  token.attrs.push_back(std::move(spareAttrs_.back()));
  spareAttrs_.pop_back();
  return token.attrs.back();
}

// Shrinks the token's attributes to n, keeping the buffers of the rest.
void XHTMLTokenizer::keepAttrs(Token& token, std::size_t n) {
  // Attributes leave from the back, so the first n keep their places.
  while (token.attrs.size() > n) {
    spareAttrs_.push_back(std::move(token.attrs.back()));
    token.attrs.pop_back();
  }
}

// Returns false so that a reader can stop with "return fail(...)"; the stored error is what Next
// then reports. The offset counts bytes from the start of the input.
bool XHTMLTokenizer::fail(std::size_t offset, std::string message) {
  error_ = errors::Error(fmt::format("XML syntax error at offset {}: {}", offset, message));
  return false;
}

// Reads every token, since an error may come as late as an element left open at the end. No
// enclosing element is required: an empty string or plain text is valid.
bool isValidXHTML(std::string_view s) {
  XHTMLTokenizer tokenizer(s);
  Token token;
  for (;;) {
    const auto next = tokenizer.Next(token);
    if (!next) return false;
    if (!*next) return true;
  }
}

}  // namespace korvo::productDescriptionService
