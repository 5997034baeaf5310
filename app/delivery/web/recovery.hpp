// The recovery step: a later step or handler that throws instead of returning
// an error is turned into an error value for the error handler, and the
// server keeps serving. No stack trace is written.
#pragma once

#include "delivery/web/context.hpp"

namespace korvo::web {

Result<> Recover(Ctx& c);

}  // namespace korvo::web
