#include "delivery/web/general/health.hpp"

#include "delivery/web/json.hpp"

namespace korvo::general {

void InitHealth(web::Router& app, const config::Config& cfg) {
  // The settings never change while the process runs, so the body is made once.
  auto body = std::make_shared<const std::string>(
      web::EncodeJSON({{"app", cfg.App.Name}, {"status", "ok"}, {"version", cfg.App.Version}}));
  app.Add(web::http::verb::get, "/health", [body](web::Ctx& c) -> web::Result<> {
    c.Res().SetShared(web::http::status::ok, "application/json; charset=utf-8", body);
    return {};
  });
}

}  // namespace korvo::general
