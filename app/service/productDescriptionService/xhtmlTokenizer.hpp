// The XHTML tokenizer: strict XML 1.0 that also knows the character entity
// names of HTML 4.01. Product texts are checked and rebuilt with it.
//
// Tokens: text (references replaced, CDATA delivered as text, CR LF and lone
// CR as LF), start tag (name and attributes in the order written), end tag
// (an empty-element tag gives a start tag and then its end tag), comment,
// processing instruction, declaration. Names come in two parts, namespace and
// local, with prefixes resolved against the declarations in scope.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::productDescriptionService {

struct Name {
  std::string space;  // namespace part, possibly empty
  std::string local;
  bool operator==(const Name&) const = default;
};

struct Attr {
  Name name;
  std::string value;
};

enum class TokenKind { text, startTag, endTag, comment, procInst, declaration };

struct Token {
  TokenKind kind = TokenKind::text;
  Name name;                // start and end tags
  std::vector<Attr> attrs;  // start tags
  std::string target;       // processing instructions
  std::string data;         // text, comment, declaration, instruction text
};

class XHTMLTokenizer {
 public:
  explicit XHTMLTokenizer(std::string_view input);

  // Reads the next token into token (reusing its buffers). Returns false at
  // the end of a well-formed input, or the error that stops the reading.
  // After the end or an error every further call reports the same again.
  errors::Result<bool> Next(Token& token);

 private:
  enum class Chars { text, cdata, attrDouble, attrSingle };
  struct OpenElement {
    std::string_view qname;  // as written
    std::size_t nsMark;      // namespace declarations in scope before it
  };
  struct NsDecl {
    std::string_view prefix;           // empty for the default namespace
    std::size_t valueBegin, valueEnd;  // in nsValues_
    std::size_t shadowed;              // the declaration of the same prefix it hides, or npos
  };

  bool readToken(Token& token);
  bool readText(Token& token);
  bool readChars(Chars mode, std::string& out);
  bool readReference(std::string& out);
  bool readStartTag(Token& token);
  bool readAttribute(std::string_view element, Attr& attr);
  bool readEndTag(Token& token);
  void emitEnd(Token& token, std::string_view qname);
  bool readComment(Token& token);
  std::size_t commentEnd(std::size_t start);
  bool readProcInst(Token& token);
  bool checkXmlDeclaration(std::string_view content, std::size_t offset);
  bool readDeclaration(Token& token);
  std::string_view readName();
  bool skipSpace();
  bool at(std::string_view s) const;

  void pushNamespace(std::string_view prefix, std::string_view value);
  void popElement();
  void resolve(std::string_view qname, bool element, Name& out) const;
  const NsDecl* lookup(std::string_view prefix) const;

  void begin(Token& token, TokenKind kind);
  Attr& attrAt(Token& token, std::size_t i);
  void keepAttrs(Token& token, std::size_t n);
  bool fail(std::size_t offset, std::string message);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool pendingEnd_ = false;  // an empty-element tag still owes its end tag
  std::optional<errors::Error> error_;
  std::vector<OpenElement> open_;
  std::vector<NsDecl> nsDecls_;                                    // innermost last
  std::unordered_map<std::string_view, std::size_t> nsInnermost_;  // prefix -> index in nsDecls_
  std::string nsValues_;
  std::vector<std::string_view> attrNames_;  // of the start tag being read, as written
  std::vector<Attr> spareAttrs_;             // buffers of attributes a shorter tag left over
};

// True when the whole text tokenizes to its end without an error.
bool isValidXHTML(std::string_view s);

}  // namespace korvo::productDescriptionService
