// The access guard in front of every restricted route and of /me: takes the
// bearer token from the Authorization header (or, without a header, the
// access_token cookie), checks it, reads the account and refuses an inactive
// one; then puts the locals user and userID on the request. Its refusals are
// fixed, untranslated texts; an account that cannot be read (the database
// failed) gets 503 with the internal-error message instead.
#pragma once

#include "delivery/web/context.hpp"
#include "service/authService/auth.hpp"

namespace korvo::middleware {

// The guard checks tokens with service, which must outlive it and counts
// the refusals.
web::Handler AuthMiddleware(const authService::AuthService& service);

}  // namespace korvo::middleware
