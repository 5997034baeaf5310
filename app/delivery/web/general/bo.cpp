#include "delivery/web/general/bo.hpp"

#include "delivery/web/staticFiles.hpp"

namespace korvo::general {
namespace {
// Front-end files are kept by browsers for 30 days; its index pages, which
// name the files of the current build, are checked on every load.
const web::CacheControl kCache{.pages = "no-cache", .files = "public, max-age=2592000"};
constexpr std::string_view kIndex = "./assets/public/dist/index.html";
}  // namespace

void InitBo(web::Router& app) {
  using web::http::verb;
  app.AddEveryPath(verb::get, web::StaticFiles("assets/public", "", kCache));
  app.AddEveryPath(verb::get, web::StaticFiles("assets/public/dist", "", kCache));
  app.AddEveryPath(verb::get, [](web::Ctx& c) { return web::SendFile(c, std::string(kIndex), kIndex); });
}

}  // namespace korvo::general
