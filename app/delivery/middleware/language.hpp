// The language step: chooses the language of every request and puts it on
// the request (locals langID and lang), from the first source that names an
// existing language: the "lang_id" query parameter, the "lang_id" cookie, the
// first entry of Accept-Language, the default language. It never fails a
// request; without any language the request goes on without the locals.
#pragma once

#include <string>
#include <string_view>

#include "delivery/web/context.hpp"
#include "service/langsService/service.hpp"

namespace korvo::middleware {

web::Handler LanguageMiddleware(const langsService::LangService& service);

// The lower-case primary language code of the first entry of an
// Accept-Language value ("en-US;q=0.9, pl" gives "en"), or "".
std::string ParseAcceptLanguage(std::string_view header);

}  // namespace korvo::middleware
