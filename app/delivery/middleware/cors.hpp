// CORS headers on every reply; OPTIONS (the browser's pre-flight) is answered
// here with 200 "OK" and goes no further. No header allowing credentials is
// sent.
#pragma once

#include "delivery/web/context.hpp"

namespace korvo::middleware {

web::Handler CORSMiddleware();

}  // namespace korvo::middleware
