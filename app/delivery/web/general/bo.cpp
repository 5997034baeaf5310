#include "delivery/web/general/bo.hpp"

#include "delivery/web/staticFiles.hpp"

namespace korvo::general {
namespace {
constexpr std::string_view kCacheControl = "public, max-age=2592000";
constexpr std::string_view kIndex = "./assets/public/dist/index.html";
}  // namespace

void InitBo(web::Router& app) {
  using web::http::verb;
  app.AddEveryPath(verb::get, web::StaticFiles("assets/public", "", std::string(kCacheControl)));
  app.AddEveryPath(verb::get, web::StaticFiles("assets/public/dist", "", std::string(kCacheControl)));
  app.AddEveryPath(verb::get, [](web::Ctx& c) { return web::SendFile(c, std::string(kIndex), kIndex); });
}

}  // namespace korvo::general
