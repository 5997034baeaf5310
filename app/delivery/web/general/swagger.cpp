#include "delivery/web/general/swagger.hpp"

#include "api/embed.hpp"
#include "delivery/web/staticFiles.hpp"

namespace korvo::general {
namespace {

constexpr std::string_view swaggerHTML = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>API Documentation</title>
  <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.11.0/swagger-ui.css">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.11.0/swagger-ui-bundle.js"></script>
  <script src="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.11.0/swagger-ui-standalone-preset.js"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "/openapi.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)";

}  // namespace

void InitSwagger(web::Router& app) {
  using web::http::verb;
  auto document = std::make_shared<const std::string>(api::ApenapiJson);
  auto page = std::make_shared<const std::string>(swaggerHTML);
  app.Add(verb::get, "/openapi.json", [document](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, "application/json", document);
    return {};
  });
  app.Add(verb::get, "/swagger", [](web::Ctx& c) -> web::Result<> {
    c.Res().head.result(web::http::status::found);
    c.Res().head.set(web::http::field::location, "/swagger/index.html");
    return {};
  });
  app.Add(verb::get, "/swagger/index.html", [page](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, "text/html", page);
    return {};
  });
  app.Add(verb::get, "/swagger/assets", web::StaticFiles("app/api/swagger/assets", "/swagger/assets", ""));
}

}  // namespace korvo::general
