// The process's two loggers, both writing to standard error:
//   Print  -> "YYYY/MM/DD HH:MM:SS message"
//   Error  -> "YYYY/MM/DD HH:MM:SS ERROR message key=value ..."
// Each entry is written with a single write call, so entries from several
// threads never interleave. Nothing secret may be passed to either.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::log {

using Attr = std::pair<std::string_view, std::string_view>;

void Print(std::string_view message);
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

// The entry prefix for the current local time: "YYYY/MM/DD HH:MM:SS ".
std::string Stamp();
// Writes all of text to fd, retrying short writes; gives up on an error.
void WriteAll(int fd, std::string_view text);

}  // namespace korvo::log
