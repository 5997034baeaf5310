#include "delivery/web/general/health.hpp"

namespace korvo::general {

void InitHealth(web::Router& app, const config::Config& cfg) {
  app.Add(web::http::verb::get, "/health", [&cfg](web::Ctx& c) -> web::Result<> {
    c.JSON(web::http::status::ok, {{"app", cfg.App.Name}, {"status", "ok"}, {"version", cfg.App.Version}});
    return {};
  });
}

}  // namespace korvo::general
