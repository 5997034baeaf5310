// The language endpoints under /api/v1, public:
//   GET /langs                 active languages
//   GET /translations          cached translations, filtered by lang_id, scope, components
//   GET /translations/reload   reloads the cache from the database
#pragma once

#include "delivery/web/router.hpp"
#include "service/langsService/service.hpp"

namespace korvo::api {

class LangHandler {
 public:
  explicit LangHandler(const langsService::LangService& service) : service_(service) {}

  void InitLanguage(const web::Group& api) const;

  web::Result<> GetLanguages(web::Ctx& c) const;
  web::Result<> GetTranslations(web::Ctx& c) const;
  web::Result<> ReloadTranslations(web::Ctx& c) const;

 private:
  const langsService::LangService& service_;
};

inline LangHandler NewLangHandler(const langsService::LangService& service) { return LangHandler(service); }

}  // namespace korvo::api
