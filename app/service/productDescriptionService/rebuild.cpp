#include "service/productDescriptionService/rebuild.hpp"

#include <utility>

#include "service/productDescriptionService/xhtmlTokenizer.hpp"
#include "templ/html.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::productDescriptionService {
namespace {

using errors::Fail;

// ---- Writing markup --------------------------------------------------------

// Appends text with "&", "<" and ">" written as references, a carriage
// return as a character reference (a raw one would read back as a line
// feed), and in an attribute value (written in double quotes) also the
// double quote, so that the tokenizer reads back exactly the text. Every
// other character is written as itself.
void appendEscaped(std::string& out, std::string_view text, bool inAttribute = false) {
  static constexpr templ::Escaper kText{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#13;"}};
  static constexpr templ::Escaper kAttribute{
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#13;"}, {'"', "&quot;"}};
  (inAttribute ? kAttribute : kText).AppendTo(out, text);
}

void appendName(std::string& out, const Name& name) {
  if (!name.space.empty()) out.append(name.space).append(":");
  out.append(name.local);
}

void appendAttr(std::string& out, const Attr& attr) {
  out += ' ';
  appendName(out, attr.name);
  out += "=\"";
  appendEscaped(out, attr.value, true);
  out += '"';
}

bool isImg(const Token& tag) { return tag.name.local == "img"; }
bool isAlt(const Attr& attr) { return attr.name.local == "alt"; }

void appendAltAttrs(std::string& out, const Token& tag) {
  for (const Attr& attr : tag.attrs) {
    if (isAlt(attr)) appendAttr(out, attr);
  }
}

void appendEndTag(std::string& out, const Name& name) {
  out += "</";
  appendName(out, name);
  out += '>';
}

// The source tag's attributes, and for img the reply's alt texts in place
// of the source's. An img has no end tag, so it closes itself and the field
// stays well-formed.
void appendRebuiltStartTag(std::string& out, const Token& source, const Token& reply) {
  out += '<';
  appendName(out, source.name);
  for (const Attr& attr : source.attrs) {
    if (!(isImg(source) && isAlt(attr))) appendAttr(out, attr);
  }
  if (isImg(source)) appendAltAttrs(out, reply);
  out += isImg(source) ? "/>" : ">";
}

// Comments, declarations and instructions of the source, written back.
void appendSourceOnly(std::string& out, const Token& t) {
  switch (t.kind) {
    case TokenKind::comment: out.append("<!--").append(t.data).append("-->"); break;
    case TokenKind::declaration: out.append("<!").append(t.data).append(">"); break;
    case TokenKind::procInst:
      out.append("<?").append(t.target);
      if (!t.data.empty()) out.append(" ").append(t.data);
      out.append("?>");
      break;
    default: break;
  }
}

bool isTag(const Token& t) { return t.kind == TokenKind::startTag || t.kind == TokenKind::endTag; }

// One tokenizer and its current item: a token, end-of-input or an error.
class Stream {
 public:
  explicit Stream(std::string_view text) : tokenizer_(text) { advance(); }
  void advance() { item_ = tokenizer_.Next(token_); }
  bool hasToken() const { return item_ && *item_; }
  bool ended() const { return item_ && !*item_; }
  const Token& token() const { return token_; }

 private:
  XHTMLTokenizer tokenizer_;
  Token token_;
  Result<bool> item_;
};

// ---- The request and the reply --------------------------------------------

std::string openTag(std::string_view key) { return "<" + std::string(key) + ">"; }
std::string closeTag(std::string_view key) { return "</" + std::string(key) + ">"; }

// The translation of a plain-text field: the section's text with its
// references decoded. The section may hold nothing but text; an empty one
// leaves the source text in place, as a rebuild does where the reply has no
// text. The source is not read as markup, so no character of it can fail.
std::optional<std::string> resolvePlainText(std::string_view source, std::string_view section) {
  XHTMLTokenizer tokenizer(section);
  Token t;
  std::optional<std::string> text;
  for (;;) {
    auto more = tokenizer.Next(t);
    if (!more) return std::nullopt;
    if (!*more) return text ? std::move(text) : std::string(source);
    if (t.kind != TokenKind::text) return std::nullopt;
    if (!text) text.emplace();
    text->append(t.data);
  }
}

}  // namespace

Result<std::string> PromptSection(std::string_view text, std::string_view key, TextKind kind) {
  std::string section = openTag(key);
  if (kind == TextKind::markup) {
    auto cleaned = cleanForPrompt(text);
    if (!cleaned) return Fail(cleaned.error());
    section += *cleaned;
  } else {
    appendEscaped(section, text);
  }
  return section + closeTag(key);
}

Result<std::string> cleanForPrompt(std::string_view s) {
  XHTMLTokenizer tokenizer(s);
  Token t;
  std::string out;
  for (;;) {
    auto more = tokenizer.Next(t);
    if (!more) return Fail(responseErrors::ErrInvalidXHTML);
    if (!*more) return out;
    switch (t.kind) {
      case TokenKind::text: appendEscaped(out, t.data); break;
      case TokenKind::startTag:
        out += '<';
        appendName(out, t.name);
        if (isImg(t)) appendAltAttrs(out, t);
        out += '>';
        break;
      case TokenKind::endTag: appendEndTag(out, t.name); break;
      default:  // comments, instructions and declarations are dropped
        break;
    }
  }
}

std::optional<std::string> GetStringInBetween(std::string_view str, std::string_view start, std::string_view end) {
  size_t from = str.find(start);
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view rest = str.substr(from + start.size());
  size_t to = rest.find(end);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, to));
}

std::optional<std::string> RebuildFromResponse(std::string_view source, std::string_view reply) {
  Stream src(source);
  Stream rep(reply);
  std::string out;
  for (;;) {
    if (!src.hasToken() || !rep.hasToken()) {
      if (src.ended() && rep.ended()) return out;
      return std::nullopt;
    }
    const Token& s = src.token();
    const Token& r = rep.token();
    switch (s.kind) {
      case TokenKind::text:
        if (r.kind == TokenKind::text) {
          appendEscaped(out, r.data);
          src.advance();
          rep.advance();
        } else if (isTag(r)) {
          appendEscaped(out, s.data);
          src.advance();
        } else {
          return std::nullopt;
        }
        break;
      case TokenKind::startTag:
      case TokenKind::endTag:
        if (r.kind == TokenKind::text) {
          appendEscaped(out, r.data);
          rep.advance();
        } else if (r.kind == s.kind && r.name == s.name) {
          if (s.kind == TokenKind::startTag) {
            appendRebuiltStartTag(out, s, r);
          } else if (!isImg(s)) {
            appendEndTag(out, s.name);
          }
          src.advance();
          rep.advance();
        } else {
          return std::nullopt;
        }
        break;
      default:
        appendSourceOnly(out, s);
        src.advance();
        break;
    }
  }
}

std::optional<std::string> resolveResponse(std::string_view source, std::string_view response, std::string_view key,
                                           TextKind kind) {
  const std::string open = openTag(key);
  const std::string close = closeTag(key);
  auto section = GetStringInBetween(response, open, close);
  if (!section) return std::nullopt;
  if (kind == TextKind::plain) return resolvePlainText(source, *section);
  if (!isValidXHTML(*section)) return std::nullopt;
  auto rebuilt = RebuildFromResponse(open + std::string(source) + close, open + *section + close);
  if (!rebuilt) return std::nullopt;
  // A successful rebuild starts with the wrapping start tag and ends with
  // its end tag.
  return rebuilt->substr(open.size(), rebuilt->size() - open.size() - close.size());
}

}  // namespace korvo::productDescriptionService
