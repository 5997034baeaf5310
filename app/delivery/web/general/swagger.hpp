// The API document and a Swagger UI page to browse it:
//   GET /openapi.json        the built-in document, byte for byte
//   GET /swagger             redirect to /swagger/index.html
//   GET /swagger/index.html  the page, with a Content-Security-Policy that
//                            lets only this server's scripts and styles run
//   GET /swagger/swagger-ui.css, /swagger/swagger-ui-bundle.js,
//       /swagger/swagger-ui-standalone-preset.js
//                            Swagger UI itself, built into the program
//   GET /swagger/assets      index.html of app/api/swagger/assets, if any
#pragma once

#include "delivery/web/router.hpp"

namespace korvo::general {

void InitSwagger(web::Router& app);

}  // namespace korvo::general
