/*
 * Checks command line parsing at two levels. A table drives ParseArgs, which takes the arguments
 * as strings and hands its report back in a string, and a single case drives ParseCommandLine,
 * which takes argc and argv as main gets them and writes to a stdio stream. Both return an outcome
 * with the parsed options and an exit status: none when parsing succeeds, 0 after help, 2 after an
 * error.
 */
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvo::cmd {
namespace {

// Compared byte for byte, so blanks and tabs count. The two literals join in the middle of an
// indent: the blank ending the first and the one opening the second make the two before -version.
const std::string kUsage =
    "Usage of korvo:\n  -check\n    \tCheck the settings, the files they name and the database connection, then exit\n "
    " -version\n    \tShow version information\n";

// One dash or two mean the same, and the last setting of a flag wins: "-version" then "-version=0"
// gives false.
TEST(ParseArgs, FollowsTheFlagPackageRules) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    // Holds for failed parses too: "-version", "-h=1" expects false, so a flag set before help or
    // an error must not show in the outcome.
    bool version;
    std::optional<int> exitStatus;
    // The whole report, empty on success. A refused value appears quoted and escaped, so a tab in
    // the argument is expected as a backslash and a t.
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, ""},
      {{"-version"}, true, std::nullopt, ""},
      {{"--version"}, true, std::nullopt, ""},
      {{"-version=true"}, true, std::nullopt, ""},
      {{"--version=false"}, false, std::nullopt, ""},
      {{"-version=1"}, true, std::nullopt, ""},
      {{"-version=t"}, true, std::nullopt, ""},
      {{"-version=T"}, true, std::nullopt, ""},
      {{"-version=TRUE"}, true, std::nullopt, ""},
      {{"-version=True"}, true, std::nullopt, ""},
      {{"-version", "-version=0"}, false, std::nullopt, ""},
      {{"-version", "-version=f"}, false, std::nullopt, ""},
      {{"-version", "-version=F"}, false, std::nullopt, ""},
      {{"-version", "-version=FALSE"}, false, std::nullopt, ""},
      {{"-version", "-version=False"}, false, std::nullopt, ""},
      {{"-version=false", "-version"}, true, std::nullopt, ""},
      // Parsing stops at "--" and at the first argument that is no option.
      {{"--", "-version"}, false, std::nullopt, ""},
      {{"-version", "--", "-bogus"}, true, std::nullopt, ""},
      {{"serve", "-version"}, false, std::nullopt, ""},
      {{"-", "-version"}, false, std::nullopt, ""},
      {{"-version", "extra", "-bogus"}, true, std::nullopt, ""},
      // Help, also after other options and with a value.
      {{"-h"}, false, 0, kUsage},
      {{"-help"}, false, 0, kUsage},
      {{"--h"}, false, 0, kUsage},
      {{"--help"}, false, 0, kUsage},
      {{"-version", "-h=1"}, false, 0, kUsage},
      // Errors.
      {{"-bogus"}, false, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-version", "--bogus=1"}, false, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-Version"}, false, 2, "flag provided but not defined: -Version\n" + kUsage},
      {{"-version=yes"}, false, 2, "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
      {{"-version="}, false, 2, "invalid boolean value \"\" for -version: parse error\n" + kUsage},
      {{"-version=\"a\\\tb\n"},
       false,
       2,
       "invalid boolean value \"\\\"a\\\\\\tb\\n\" for -version: parse error\n" + kUsage},
      {{"---version"}, false, 2, "bad flag syntax: ---version\n" + kUsage},
      {{"-=true"}, false, 2, "bad flag syntax: -=true\n" + kUsage},
  };
  for (const Case& c : cases) {
    // The first element is the program name, which the usage text repeats; the case with no
    // arguments still passes this one.
    std::vector<std::string> args = {"korvo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    std::string output;
    const ParseOutcome got = ParseArgs(args, output);
    EXPECT_EQ(got.exitStatus, c.exitStatus);
    EXPECT_EQ(got.options.version, c.version);
    EXPECT_EQ(output, c.output);
  }
}

TEST(ParseCommandLine, WritesTheReportToTheErrorStream) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  ASSERT_NE(err, nullptr);
  std::string program = "/usr/bin/korvo", option = "-nope";
  // Laid out as main receives it: the closing null is not counted in the 2 passed below. The
  // pointers lead into the two strings, which must outlive the call.
  char* argv[] = {program.data(), option.data(), nullptr};

  const ParseOutcome got = ParseCommandLine(2, argv, err);
  // The memory stream sets text and size reliably only on a flush or close, so closing has to come
  // before they are read. The buffer stays the caller's to free.
  std::fclose(err);
  EXPECT_EQ(got.exitStatus, 2);
  // The usage names the program by argv[0] as given, path included.
  EXPECT_EQ(std::string(text, size),
            "flag provided but not defined: -nope\nUsage of /usr/bin/korvo:\n  -check\n    \tCheck the settings, the "
            "files they name and the database connection, then exit\n  -version\n    \tShow version information\n");
  std::free(text);
}

}  // namespace
}  // namespace korvo::cmd
