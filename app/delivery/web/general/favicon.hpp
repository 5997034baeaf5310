// GET /favicon.ico: the icon file of the back-office directory, no cache header.
#pragma once

#include "config/config.hpp"
#include "delivery/web/router.hpp"

namespace korvo::general {

void Favicon(web::Router& app, const config::Config& cfg);

}  // namespace korvo::general
