/*
 * Builds the handler that lets a request through only with a valid token of an active account. The
 * token comes from the Authorization header or, without one, from a cookie; its claims name the
 * account, which is then loaded and stored in the request's locals before the next handler runs.
 * Each refusal is counted by reason and answered here, which ends the chain.
 */
#include "delivery/middleware/auth.hpp"

#include "delivery/web/request.hpp"
#include "utils/metrics/korvo.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::middleware {
namespace {

// Returns success because the answer is already written; the chain stops since the caller does not
// go on to Next.
web::Result<> refuse(const metrics::Families& families, web::Ctx& c, web::http::status status, std::string_view text,
                     metrics::TokenRefusal reason) {
  families.tokensRefused.Inc(metrics::Series(reason));
  c.JSON(status, {{"error", text}});
  return {};
}

// The token of "Bearer <token>": exactly two parts split at single blanks.
std::optional<std::string_view> bearerToken(std::string_view header) {
  auto blank = header.find(' ');
  if (blank == std::string_view::npos || header.substr(0, blank) != "Bearer") return std::nullopt;
  std::string_view token = header.substr(blank + 1);
  // A second blank is refused, so "Bearer a b" fails, as does "Bearer" followed by two blanks.
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

web::Handler AuthMiddleware(const authService::AuthService& service, const metrics::Families& families) {
  // Captured by reference: both objects must outlive the handler.
  return [&service, &families](web::Ctx& c) -> web::Result<> {
    using web::http::status;
    using Refusal = metrics::TokenRefusal;
    std::string token;
    // A header that is present decides alone: if malformed, the request is refused even when the
    // cookie holds a good token.
    if (std::string_view header = c.Req()[web::http::field::authorization]; !header.empty()) {
      auto bearer = bearerToken(header);
      if (!bearer) return refuse(families, c, status::unauthorized, "invalid authorization header format", Refusal::AccessMalformed);
      token = *bearer;
    } else {
      token = web::CookieValue(c, "access_token").value_or("");
      if (token.empty()) return refuse(families, c, status::unauthorized, "authorization token required", Refusal::AccessMissing);
    }
    auto claims = service.ValidateToken(token);
    if (!claims) {
      Refusal reason = Is(claims.error(), responseErrors::ErrTokenExpired) ? Refusal::AccessExpired : Refusal::AccessInvalid;
      return refuse(families, c, status::unauthorized, "invalid or expired token", reason);
    }
    auto account = service.GetUserByID(claims->UserID);
    if (!account) {
      if (errors::Is(account.error(), responseErrors::ErrUserNotFound)) {
        return refuse(families, c, status::unauthorized, "user not found", Refusal::AccessUnknownUser);
      }
      // The account could not be read: the token may well be good, so the
      // client must not take this for a sign-out.
      return responseErrors::AnswerUnavailable(c);
    }
    // Checked on the loaded account, so a token that still validates does not admit a deactivated
    // user.
    if (!account->IsActive) return refuse(families, c, status::forbidden, "user account is inactive", Refusal::AccessInactive);
    c.Local().user = account->ToSession();
    c.Local().userID = account->ID;
    return c.Next();
  };
}

}  // namespace korvo::middleware
