// The command line: two boolean options, -check and -version, parsed the way
// Go's flag package does it. Parsing stops at "--" or at the first argument
// that is not an option. -h and -help ask for the usage text (exit status 0);
// an unknown option, a bad boolean value or a malformed option is reported
// with the usage text (exit status 2). The parser never exits by itself: the caller does.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvo::cmd {

struct Options {
  bool check = false;
  bool version = false;
};

struct ParseOutcome {
  Options options;
  // Set when the process should end now with this status.
  std::optional<int> exitStatus;
};

// Parses args, where args[0] is the program name; messages and the usage
// text are appended to output.
ParseOutcome ParseArgs(const std::vector<std::string>& args, std::string& output);

// Parses the process's arguments, writing messages and the usage text to err.
ParseOutcome ParseCommandLine(int argc, char** argv, std::FILE* err);

}  // namespace korvo::cmd
