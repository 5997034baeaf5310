// The back-office front end, registered after every API route: any GET path
// is a file of assets/public, else of assets/public/dist (both with a 30-day
// browser cache, but for their index.html pages, which are sent "no-cache"),
// else the front end's index page, so deep links work.
#pragma once

#include "delivery/web/router.hpp"

namespace korvo::general {

void InitBo(web::Router& app);

}  // namespace korvo::general
