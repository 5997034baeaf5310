// Time texts in RFC 3339 form, in the process's local time zone.
#pragma once

#include <chrono>
#include <string>

namespace korvo::timefmt {

// "2006-01-02T15:04:05.999999999-07:00": up to nine fraction digits with
// trailing zeros dropped, "Z" when the local offset is zero.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace korvo::timefmt
