// The XHTML tokenizer: strict XML 1.0 that also knows the character entity
// names of HTML 4.01. Product texts are checked and rebuilt with it.
//
// Tokens: text (references replaced, CDATA delivered as text, CR LF and lone
// CR as LF), start tag (name and attributes in the order written), end tag
// (an empty-element tag gives a start tag and then its end tag), comment,
// processing instruction, declaration. Names come in two parts, namespace and
// local, with prefixes resolved against the declarations in scope.
#pragma once

#include <string>
#include <string_view>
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
  errors::Result<bool> Next(Token& token);

 private:
  // Implementation state lives here.
};

// True when the whole text tokenizes to its end without an error.
bool isValidXHTML(std::string_view s);

}  // namespace korvo::productDescriptionService
