// Reading request inputs: query parameters, identifiers, URL-encoded forms
// and cookies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/web/context.hpp"

namespace korvo::web {

// The first value of a query parameter, percent-decoded ("+" is a blank);
// empty when the parameter is absent. A broken escape in the name or the
// value stays as the text it is ("%zz" reads "%zz").
std::optional<std::string> QueryValue(const Ctx& c, std::string_view name);

// What ParseID makes of a number outside the signed 64-bit range.
enum class IDRange {
  Strict,  // not an identifier
  Clamp,   // the nearest end of that range
};

// An identifier written as a signed decimal: an optional "+" or "-", at least
// one digit and nothing else (no blanks). The number is taken as an unsigned
// 64-bit identifier, so a negative one wraps around ("-1" is the largest).
// Nothing for any other text, the empty one included.
std::optional<std::uint64_t> ParseID(std::string_view text, IDRange range);

// The value of a cookie of the Cookie header (surrounding quotes removed);
// empty when there is no such cookie.
std::optional<std::string> CookieValue(const Ctx& c, std::string_view name);

// The name=value pairs of a URL-encoded form, in order, decoded; nothing
// when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body);

// What PercentDecode makes of a "%" that two hexadecimal digits do not follow.
enum class BrokenEscape {
  Fail,  // no text at all
  Keep,  // the "%" and what follows it, as they are
};

// Percent-decoding; "+" becomes a blank only when plusAsSpace.
std::optional<std::string> PercentDecode(std::string_view in, bool plusAsSpace, BrokenEscape broken);

}  // namespace korvo::web
