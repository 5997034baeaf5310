// Writes the header that holds the build's version, commit and build date
// (utils/version/build.cpp includes it), read at build time:
//
//   korvo_version_stamp SOURCE_DIR OUTPUT VERSION COMMIT BUILD_DATE
//
// VERSION, COMMIT and BUILD_DATE are the build's stamped values, each
// possibly empty; an unstamped version is read from the repository at
// SOURCE_DIR (the one the binary is built from), and an unstamped date is
// the time of this build. The header is left as it is while the version and
// commit it holds stay the same and no date is stamped, so that a rebuild of
// the same commit keeps its date and compiles nothing again.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "utils/version/version.hpp"

namespace {

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

// The first line of the header names what it was made from.
std::string firstLine(const korvo::version::Info& info) { return "// " + info.Version + " " + info.Commit; }

std::string header(const korvo::version::Info& info) {
  return firstLine(info) + "\n#pragma once\n#include <string_view>\nnamespace korvo::version::stamp {\n" +
         "inline constexpr std::string_view kVersion = " + literal(info.Version) + ";\n" +
         "inline constexpr std::string_view kCommit = " + literal(info.Commit) + ";\n" +
         "inline constexpr std::string_view kBuildDate = " + literal(info.BuildDate) + ";\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: korvo_version_stamp SOURCE_DIR OUTPUT VERSION COMMIT BUILD_DATE\n", stderr);
    return 2;
  }
  const std::string output = argv[2];
  const std::string_view stampedDate = argv[5];
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const korvo::version::Info info = korvo::version::infoFrom(argv[3], argv[4], stampedDate);
  std::ostringstream existing;
  existing << std::ifstream(output).rdbuf();
  const std::string made = header(info);
  const std::string was = existing.str();
  if (stampedDate.empty() ? was.substr(0, was.find('\n')) == firstLine(info) : was == made) return 0;
  std::ofstream out(output, std::ios::trunc);
  out << made;
  return out.good() ? 0 : 1;
}
