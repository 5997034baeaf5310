// The markup side of a translation: each field's section of the request
// text, and the rebuilding of each field's translation from the reply into
// the field's source markup. Every piece reads its input with the XHTML
// tokenizer and writes texts and attribute values escaped, so that what it
// writes is XHTML again and a reply's text never becomes markup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/productDescription.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::productDescriptionService {

using errors::Result;

using model::TextKind;

// A field's section of the request: its text between the marker tags key,
// markup as cleanForPrompt gives it, plain text escaped as text, so that the
// section is XHTML. ErrInvalidXHTML when a markup text is not well-formed.
Result<std::string> PromptSection(std::string_view text, std::string_view key, TextKind kind);

// The markup reduced to bare markup: start tags without attributes except
// the alt attributes of img, empty-element tags as start and end tag, no
// comments, instructions or declarations; texts and alt values escaped so
// that the result is XHTML again. ErrInvalidXHTML when the markup is not
// well-formed.
Result<std::string> cleanForPrompt(std::string_view s);

// The text between the first occurrence of start and the next occurrence of
// end after it; nothing when either is missing.
std::optional<std::string> GetStringInBetween(std::string_view str, std::string_view start, std::string_view end);

// Walks the source markup and the reply markup side by side: elements,
// attributes, comments, instructions and declarations come from the source,
// texts and the alt attributes of img from the reply. Texts and attribute
// values are written escaped, so the reply's text never becomes markup.
// Nothing when the two do not fit together or either is not well-formed.
std::optional<std::string> RebuildFromResponse(std::string_view source, std::string_view reply);

// The translation of one field: its section between the marker tags key in
// the reply's text form, which must be XHTML. A markup field's section is
// rebuilt into the source markup; a plain-text field's section must be text
// alone and comes back decoded (the source text when the section is empty).
// Nothing when the section is missing, invalid or does not fit.
std::optional<std::string> resolveResponse(std::string_view source, std::string_view response, std::string_view key,
                                           TextKind kind);

}  // namespace korvo::productDescriptionService
