/*
 * Gathers the language hints of a request, lets the language service choose among them and stores
 * the outcome in the request's locals for the handlers behind it. A hint that does not parse is
 * dropped silently, and a failed lookup leaves the locals as they were; the request goes on in
 * either case.
 */
#include "delivery/middleware/language.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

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
  // The 32-bit type sets the upper limit: 4294967295 is accepted, 4294967296 overflows and gives
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The id of a source, when it parses.
void addID(std::vector<std::uint64_t>& ids, const std::optional<std::string>& text) {
  if (!text) return;
  if (auto id = parseLangID(*text)) ids.push_back(*id);
}

}  // namespace

std::string ParseAcceptLanguage(std::string_view header) {
  // Without a comma find gives npos, and substr then keeps the whole value.
  std::string_view first = text::TrimSpace(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  if (auto semi = first.find(';'); semi != std::string_view::npos) first = text::TrimSpace(first.substr(0, semi));
  return text::ToLowerASCII(first.substr(0, first.find('-')));
}

web::Handler LanguageMiddleware(const langsService::LangService& service) {
  return [&service](web::Ctx& c) {
    langsService::LanguageHints hints;
    // The query parameter is added ahead of the cookie, so the ids stand in order of precedence.
    addID(hints.ids, web::QueryValue(c, "lang_id"));
    addID(hints.ids, web::CookieValue(c, "lang_id"));
    if (auto header = c.Req()[web::http::field::accept_language]; !header.empty()) {
      hints.code = ParseAcceptLanguage(header);
    }
    // One read answers every source, and the language list after it.
    if (auto found = service.ChooseLanguage(hints)) {
      if (found->chosen) {
        // The id is read before the next line moves the language out of the result.
        c.Local().langID = found->chosen->ID;
        c.Local().lang = std::make_shared<const view::Language>(std::move(*found->chosen));
      }
      // LangHandler::GetLanguages later passes this list to the service.
      c.Local().languages = std::move(found->languages);
    }
    return c.Next();
  };
}

}  // namespace korvo::middleware
