// The page layout of every e-mail body: an HTML5 document with the shared
// style sheet, whose body holds a message component's markup.
#pragma once

#include <string>
#include <string_view>

namespace korvo::layout {

// The document with the title (escaped) and the content markup (as is).
// No whitespace between elements except inside the style sheet.
std::string Base(std::string_view title, std::string_view content);

// The head element: charset, viewport, title and style sheet.
std::string head(std::string_view title);

}  // namespace korvo::layout
