// GET /health: the configured application name and version; no dependency
// is probed, so the reply is the same with or without a database.
#pragma once

#include "config/config.hpp"
#include "delivery/web/router.hpp"

namespace korvo::general {

void InitHealth(web::Router& app, const config::Config& cfg);

}  // namespace korvo::general
