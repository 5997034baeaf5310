// The OpenAPI 3.0.3 document of the API, built into the program from
// app/api/openapi.json and served unchanged.
#pragma once

#include <string_view>

namespace korvo::api {

extern const std::string_view OpenapiJson;

}  // namespace korvo::api
