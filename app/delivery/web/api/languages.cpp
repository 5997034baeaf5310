#include "delivery/web/api/languages.hpp"

#include "delivery/web/request.hpp"

namespace korvo::api {
namespace {

// A signed decimal taken as an unsigned id, clamped to the 64-bit range (so
// a negative number names nothing); 0 when missing or not a number.
std::uint64_t langIDParam(const web::Ctx& c) {
  return web::ParseID(web::QueryValue(c, "lang_id").value_or(""), web::IDRange::Clamp).value_or(0);
}

template <typename Envelope>
web::Result<> reply(web::Ctx& c, const Envelope& envelope) {
  c.JSON(c.Res().head.result(), envelope);
  return {};
}

}  // namespace

void LangHandler::InitLanguage(const web::Group& api) const {
  // The routes keep their own copy of the handler, which only refers to the
  // service, which start-up keeps for as long as the routes live.
  api.Get("/langs", [h = *this](web::Ctx& c) { return h.GetLanguages(c); });
  api.Get("/translations", [h = *this](web::Ctx& c) { return h.GetTranslations(c); });
  api.Get("/translations/reload", [h = *this](web::Ctx& c) { return h.ReloadTranslations(c); });
}

web::Result<> LangHandler::GetLanguages(web::Ctx& c) const {
  return reply(c, service_.GetActive(c, c.Local().languages));
}

web::Result<> LangHandler::GetTranslations(web::Ctx& c) const {
  std::uint64_t langID = langIDParam(c);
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
