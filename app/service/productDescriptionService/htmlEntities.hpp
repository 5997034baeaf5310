// The character entity names of HTML 4.01 (its Latin-1, symbol and special
// sets) with their code points.
#pragma once

#include <span>
#include <string_view>

namespace korvo::productDescriptionService {

struct HtmlEntity {
  std::string_view name;
  char32_t codePoint;
};

// All 252 entities, sorted by name in byte order.
std::span<const HtmlEntity> HtmlEntities();

// The code point the name stands for, or 0 when it is not an HTML 4.01 name.
char32_t LookupHtmlEntity(std::string_view name);

}  // namespace korvo::productDescriptionService
