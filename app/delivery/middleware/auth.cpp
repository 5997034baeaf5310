#include "delivery/middleware/auth.hpp"

#include <string>

#include "delivery/web/request.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::middleware {
namespace {

// The answer to a refused access token; an account that could not be read
// is no refusal: the token may well be good, so the client must not take
// this for a sign-out.
web::Result<> refuse(web::Ctx& c, const errors::Error& err) {
  using web::http::status;
  struct Answer {
    const errors::Error& err;
    status code;
    std::string_view text;
  };
  const Answer answers[] = {
      {authService::ErrAuthorizationMalformed, status::unauthorized, "invalid authorization header format"},
      {authService::ErrAccessTokenMissing, status::unauthorized, "authorization token required"},
      {responseErrors::ErrTokenExpired, status::unauthorized, "invalid or expired token"},
      {responseErrors::ErrInvalidToken, status::unauthorized, "invalid or expired token"},
      {responseErrors::ErrUserNotFound, status::unauthorized, "user not found"},
      {responseErrors::ErrUserInactive, status::forbidden, "user account is inactive"},
  };
  for (const Answer& answer : answers) {
    if (errors::Is(err, answer.err)) {
      c.JSON(answer.code, {{"error", answer.text}});
      return {};
    }
  }
  return responseErrors::AnswerUnavailable(c);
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

web::Handler AuthMiddleware(const authService::AuthService& service) {
  return [&service](web::Ctx& c) -> web::Result<> {
    using Kind = authService::AccessCredential::Kind;
    authService::AccessCredential credential;  // missing unless found below
    std::string cookie;
    if (std::string_view header = c.Req()[web::http::field::authorization]; !header.empty()) {
      auto bearer = bearerToken(header);
      credential = bearer ? authService::AccessCredential{Kind::Token, *bearer}
                          : authService::AccessCredential{Kind::Malformed, {}};
    } else if (cookie = web::CookieValue(c, "access_token").value_or(""); !cookie.empty()) {
      credential = {Kind::Token, cookie};
    }
    auto account = service.Authenticate(credential);
    if (!account) return refuse(c, account.error());
    c.Local().user = account->ToSession();
    c.Local().userID = account->ID;
    return c.Next();
  };
}

}  // namespace korvo::middleware
