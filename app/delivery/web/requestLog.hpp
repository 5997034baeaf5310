// The request log step: runs the rest of the chain, answers an error it
// returned, then writes one line to standard output:
//
//   15:04:05 | 200 |      1.2345ms |       127.0.0.1 | GET     | /health         | 3f2a9c0d1b4e5f60
//
// ending with the request's id, then " | account=<id>" when the handler
// named the account it wrote for (Locals::loggedAccount), then " | " and the
// error text after a failed chain; with JSON logs on, one JSON object with
// the same fields instead ("account" only when named).
// The time of day comes from a clock text refreshed every 500 ms, not per
// request. Colours are used only on a terminal whose TERM is not "dumb" and
// when NO_COLOR is not "1".
#pragma once

#include <functional>

#include "delivery/web/context.hpp"

namespace korvo::web {

class Router;

// Answers an error that the chain returned.
using ErrorAnswer = std::function<void(Ctx&, const Error&)>;

// The path column is as wide as the longest route path registered on router
// (at least 15), read when a request is logged, so the step can be registered
// before the routes.
Handler RequestLogger(const Router& router, ErrorAnswer answer);

}  // namespace korvo::web
