/*
 * Builds a handler that tries the sources in turn and stops at the first one that yields a
 * language. byID serves both the query parameter and the cookie, while the header goes through
 * ParseAcceptLanguage; choose then writes the two locals together. A source that is missing,
 * malformed or names no language hands over to the following one, and each path ends in the next
 * handler.
 */
#include "delivery/middleware/language.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "delivery/web/request.hpp"
#include "utils/text/text.hpp"

namespace korvo::middleware {
namespace {

// A language id: digits only, at most 32 bits, above 0.
std::optional<std::uint64_t> parseLangID(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 4294967296 is all digits but does not fit the 32-bit value, so from_chars reports an error and
  // the id is refused.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

void choose(web::Ctx& c, const view::Language& lang) {
  c.Local().langID = lang.ID;
  c.Local().lang = std::make_shared<const view::Language>(lang);
}

bool byID(web::Ctx& c, const langsService::LangService& service, std::optional<std::string> text) {
  if (!text) return false;
  auto id = parseLangID(*text);
  if (!id) return false;
  auto lang = service.GetLanguageById(*id);
  if (!lang) return false;
  choose(c, *lang);
  return true;
}

}  // namespace

std::string ParseAcceptLanguage(std::string_view header) {
  // Without a comma find gives npos, and substr then takes the whole header.
  std::string_view first = text::TrimSpace(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  if (auto semi = first.find(';'); semi != std::string_view::npos) first = text::TrimSpace(first.substr(0, semi));
  return text::ToLowerASCII(first.substr(0, first.find('-')));
}

web::Handler LanguageMiddleware(const langsService::LangService& service) {
  return [&service](web::Ctx& c) {
    if (byID(c, service, web::QueryValue(c, "lang_id")) || byID(c, service, web::CookieValue(c, "lang_id"))) {
      return c.Next();
    }
    if (auto header = c.Req()[web::http::field::accept_language]; !header.empty()) {
      if (std::string code = ParseAcceptLanguage(header); !code.empty()) {
        if (auto lang = service.GetLanguageByISOCode(code)) {
          choose(c, *lang);
          return c.Next();
        }
      }
    }
    if (auto lang = service.GetDefaultLanguage()) choose(c, *lang);
    return c.Next();
  };
}

}  // namespace korvo::middleware
