#include "delivery/web/api/languages.hpp"

#include <charconv>
#include <limits>

#include "delivery/web/request.hpp"

namespace korvo::api {
namespace {

// A signed decimal; 0 when missing or not a number, clamped to the 64-bit
// range, then taken as an unsigned id (so a negative number names nothing).
std::uint64_t langIDParam(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::int64_t value = 0;
  std::string_view signedText = negative ? std::string_view(*text) : digits;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

template <typename Envelope>
web::Result<> reply(web::Ctx& c, const Envelope& envelope) {
  c.JSON(c.Res().head.result(), envelope);
  return {};
}

}  // namespace

void LangHandler::InitLanguage(const web::Group& api) const {
  // The routes keep their own copy of the handler, which only refers to the
  // process-wide service.
  api.Get("/langs", [h = *this](web::Ctx& c) { return h.GetLanguages(c); });
  api.Get("/translations", [h = *this](web::Ctx& c) { return h.GetTranslations(c); });
  api.Get("/translations/reload", [h = *this](web::Ctx& c) { return h.ReloadTranslations(c); });
}

web::Result<> LangHandler::GetLanguages(web::Ctx& c) const { return reply(c, service_.GetActive(c)); }

web::Result<> LangHandler::GetTranslations(web::Ctx& c) const {
  std::uint64_t langID = langIDParam(web::QueryValue(c, "lang_id"));
  std::string scope = web::QueryValue(c, "scope").value_or("");
  std::vector<std::string> components;
  if (auto component = web::QueryValue(c, "components"); component && !component->empty()) {
    components.push_back(*component);
  }
  return reply(c, service_.GetTranslations(c, langID, scope, components));
}

web::Result<> LangHandler::ReloadTranslations(web::Ctx& c) const {
  return reply(c, service_.ReloadTranslationsResponse(c));
}

}  // namespace korvo::api
