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

#include "config/binding.hpp"

namespace korvo::config {

// A .env text read line by line: its assignments in order of first
// appearance (a name given twice keeps its last value), and one fault for
// each line that is not an assignment, names an invalid variable or leaves a
// quote open ("line 3", and why; never the line itself, which may hold a
// secret).
struct Dotenv {
  std::vector<std::pair<std::string, std::string>> vars;
  Faults faults;
};
Dotenv ParseDotenv(std::string_view text);

// What merging a .env file found: whether there is one, and what of it
// cannot be used ("<path> line 3", or the file itself when unreadable).
struct Merged {
  bool found{};
  Faults faults;
};

// Adds the variables of the file at path to the process environment, leaving
// variables that are already set untouched. The well-formed lines of a file
// with malformed ones are applied too, so that its LOG_FORMAT shapes the
// lines that report them. A missing file is no fault.
Merged MergeDotenvFile(const std::string& path);

}  // namespace korvo::config
