// The pieces the three e-mail messages share: the card that frames every
// message, buttons, paragraphs and translated texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::emails {

// T___(langID, key), escaped.
std::string Translated(std::uint64_t langID, std::string_view key);

// A paragraph of markup.
std::string Paragraph(std::string_view markup);

// A link of class button, alone in a centred block; the address is vetted
// and escaped, the text is markup.
std::string Button(std::string_view url, std::string_view markup);

// The button to url, the "or copy" line and url as text in a link-container
// block, the texts in langID.
std::string ButtonWithCopy(std::uint64_t langID, std::string_view url, std::string_view buttonKey);

// "© " with the current local year and a space.
std::string CopyrightNotice();

// The frame of every message: a container block holding an email-wrapper
// with the header band (h1 of headerText), the body markup and the footer
// (one paragraph of footerText). Both texts are escaped.
std::string Card(std::string_view headerText, std::string_view body, std::string_view footerText);

}  // namespace korvo::emails
