#include "delivery/web/general/swagger.hpp"

#include <openssl/sha.h>

#include "api/embed.hpp"
#include "api/swaggerUI.hpp"
#include "delivery/web/staticFiles.hpp"
#include "utils/base64/base64.hpp"

namespace korvo::general {
namespace {

// The page's start-up script, which the Content-Security-Policy allows by
// the digest of this very text.
constexpr std::string_view kStartScript = R"(
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "/openapi.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        layout: "StandaloneLayout"
      });
    };
  )";

// Swagger UI 5.11.0 comes from this server; the version in the addresses
// makes browsers fetch the files anew after an upgrade.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>API Documentation</title>
  <link rel="stylesheet" href="/swagger/swagger-ui.css?v=5.11.0">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="/swagger/swagger-ui-bundle.js?v=5.11.0"></script>
  <script src="/swagger/swagger-ui-standalone-preset.js?v=5.11.0"></script>
  <script>)";
constexpr std::string_view kPageTail = R"(</script>
</body>
</html>
)";

// The inline style sheet of the Swagger logo in the standalone layout's top
// bar (a <style> inside its SVG).
constexpr std::string_view kLogoStyle = ".logo_small_svg__cls-2{fill:#fff}.logo_small_svg__cls-3{fill:#85ea2d}";

// A source expression that allows one inline script or style sheet.
std::string hashSource(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

// Scripts and styles from this origin only, besides the start-up script and
// the logo's style sheet; the images of Swagger UI's styles are data
// addresses.
std::string contentSecurityPolicy() {
  return "default-src 'self'; script-src 'self' " + hashSource(kStartScript) + "; style-src 'self' " +
         hashSource(kLogoStyle) + "; img-src 'self' data:; connect-src 'self'";
}

// A built-in file, with the content type of its name, kept by browsers for a
// year (its address changes with its version).
web::Handler builtInFile(std::string_view name, std::string_view contents) {
  auto data = std::make_shared<const std::string>(contents);
  return [data, type = std::string(web::ContentType(name))](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, type, data);
    c.Res().head.set(web::http::field::cache_control, "public, max-age=31536000, immutable");
    return {};
  };
}

}  // namespace

void InitSwagger(web::Router& app) {
  using web::http::verb;
  auto document = std::make_shared<const std::string>(api::OpenapiJson);
  auto page =
      std::make_shared<const std::string>(std::string(kPageHead) + std::string(kStartScript) + std::string(kPageTail));
  app.Add(verb::get, "/openapi.json", [document](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, "application/json", document);
    return {};
  });
  app.Add(verb::get, "/swagger", [](web::Ctx& c) -> web::Result<> {
    c.Res().head.result(web::http::status::found);
    c.Res().head.set(web::http::field::location, "/swagger/index.html");
    return {};
  });
  app.Add(verb::get, "/swagger/index.html", [page, policy = contentSecurityPolicy()](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, "text/html", page);
    c.Res().head.set("Content-Security-Policy", policy);
    return {};
  });
  app.Add(verb::get, "/swagger/swagger-ui.css", builtInFile("swagger-ui.css", api::SwaggerUICSS));
  app.Add(verb::get, "/swagger/swagger-ui-bundle.js", builtInFile("swagger-ui-bundle.js", api::SwaggerUIBundleJS));
  app.Add(verb::get, "/swagger/swagger-ui-standalone-preset.js",
          builtInFile("swagger-ui-standalone-preset.js", api::SwaggerUIStandalonePresetJS));
  app.Add(verb::get, "/swagger/assets", web::StaticFiles("app/api/swagger/assets", "/swagger/assets", {}));
}

}  // namespace korvo::general
