/*
 * Sets the three access-control headers before anything else, so that the pre-flight answer and
 * the replies of the later handlers both start from a head that already carries them.
 */
#include "delivery/middleware/cors.hpp"

namespace korvo::middleware {

web::Handler CORSMiddleware() {
  return [](web::Ctx& c) -> web::Result<> {
    auto& head = c.Res().head;
    head.set(web::http::field::access_control_allow_origin, "*");
    head.set(web::http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    head.set(web::http::field::access_control_allow_headers, "Content-Type, Authorization");
    if (c.MethodString() == "OPTIONS") {
      c.Res().Set(web::http::status::ok, "text/plain; charset=utf-8", "OK");
      return {};
    }
    return c.Next();
  };
}

}  // namespace korvo::middleware
