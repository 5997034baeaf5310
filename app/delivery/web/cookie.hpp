// Writing cookies on a reply: one Set-Cookie header each.
#pragma once

#include <chrono>
#include <string>

#include "delivery/web/context.hpp"

namespace korvo::web {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path = "/";
  std::chrono::system_clock::time_point Expires;
  bool HTTPOnly = false;
  bool Secure = false;
  std::string SameSite = "Lax";
};

// Adds the cookie to the reply. Characters that a cookie value cannot hold
// (controls, blanks, quotes, commas, semicolons, backslashes) are left out,
// so no text reaches the header that could end it or add attributes.
void SetCookie(Ctx& c, const Cookie& cookie);

}  // namespace korvo::web
