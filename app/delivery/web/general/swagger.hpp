// The API document and a Swagger UI page to browse it:
//   GET /openapi.json        the built-in document, byte for byte
//   GET /swagger             redirect to /swagger/index.html
//   GET /swagger/index.html  the page (Swagger UI itself loads from a CDN)
//   GET /swagger/assets      index.html of app/api/swagger/assets, if any
#pragma once

#include "delivery/web/router.hpp"

namespace korvo::general {

void InitSwagger(web::Router& app);

}  // namespace korvo::general
