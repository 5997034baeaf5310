// The id every request carries: the client's (or a proxy's) X-Request-ID
// when it is 1 to 64 characters of [A-Za-z0-9._-], else a new random one of
// 16 hexadecimal digits. It is echoed in the reply's X-Request-ID, written
// in the request log line and in every log line written for the request,
// and passed on to the translation service.
#pragma once

#include <string>
#include <string_view>

namespace korvo::web {

inline constexpr std::string_view kRequestIDHeader = "X-Request-ID";

// Whether an incoming id may be taken as it is.
bool ValidRequestID(std::string_view id);
// The incoming id when valid, else a new one.
std::string RequestIDFor(std::string_view incoming);

}  // namespace korvo::web
