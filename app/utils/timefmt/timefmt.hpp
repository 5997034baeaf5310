// Time texts: RFC 3339 in the process's local time zone, and the HTTP date.
#pragma once

#include <chrono>
#include <string>

namespace korvo::timefmt {

// "2006-01-02T15:04:05.999999999-07:00": up to nine fraction digits with
// trailing zeros dropped, "Z" when the local offset is zero.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

// The HTTP date of RFC 9110 in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

}  // namespace korvo::timefmt
