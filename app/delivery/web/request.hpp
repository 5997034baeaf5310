// Reading request inputs: query parameters, URL-encoded forms and cookies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/web/context.hpp"

namespace korvo::web {

// The first value of a query parameter, percent-decoded ("+" is a blank);
// empty when the parameter is absent or its encoding is broken.
std::optional<std::string> QueryValue(const Ctx& c, std::string_view name);

// The value of a cookie of the Cookie header (surrounding quotes removed);
// empty when there is no such cookie.
std::optional<std::string> CookieValue(const Ctx& c, std::string_view name);

// The name=value pairs of a URL-encoded form, in order, decoded; nothing
// when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body);

// Percent-decoding; "+" becomes a blank only when plusAsSpace.
std::optional<std::string> PercentDecode(std::string_view in, bool plusAsSpace);

}  // namespace korvo::web
