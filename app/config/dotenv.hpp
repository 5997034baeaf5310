// Reader of ".env" files: one NAME=VALUE (or NAME: VALUE) per line.
//
//   # a comment line
//   export PORT=3000          # "export " is optional; comment after a blank
//   NAME: value               # unquoted values are trimmed
//   RAW='no $expansion\n'     # single quotes: taken literally
//   MSG="line\n${NAME}-$PORT" # double quotes: \n \t \r \" \\ \$ and expansion
//
// Unquoted values are expanded like double-quoted ones, but know no escapes.
// A reference is looked up among the earlier lines of the file first, then
// in the process environment; an unknown one expands to nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::config {

// The assignments of a .env text in order of first appearance; a name given
// twice keeps its last value. A line that is not an assignment, names an
// invalid variable or leaves a quote open is an error naming the line.
errors::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Adds the variables of the file at path to the process environment, leaving
// variables that are already set untouched. The whole file is parsed first:
// when it is missing, unreadable or malformed nothing is applied.
errors::Result<void> MergeDotenvFile(const std::string& path);

}  // namespace korvo::config
