// The files of Swagger UI 5.11.0 that the Swagger page uses, built into the
// program from app/api/swagger-ui (which scripts/setup fills from the npm
// package swagger-ui-dist), so the page needs nothing beyond this server.
#pragma once

#include <string_view>

namespace korvo::api {

extern const std::string_view SwaggerUICSS;
extern const std::string_view SwaggerUIBundleJS;
extern const std::string_view SwaggerUIStandalonePresetJS;

}  // namespace korvo::api
