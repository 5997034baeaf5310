/*
 * Registers one GET route whose handler calls SendFile on each request, so no icon data is
 * captured here.
 */
#include "delivery/web/general/favicon.hpp"

#include "delivery/web/staticFiles.hpp"

namespace korvo::general {

void Favicon(web::Router& app, const config::Config&) {
  app.Add(web::http::verb::get, "/favicon.ico",
          [](web::Ctx& c) { return web::SendFile(c, "assets/public/img/favicon.ico", "img/favicon.ico"); });
}

}  // namespace korvo::general
