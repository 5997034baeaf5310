// The command line of the server binary: version, help and unknown options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
// The settings are loaded before the options are read, so each run starts
// with the line about the missing .env; other start-up log lines may follow
// it.
const std::string kStartUp =
    "^" + kStamp + "no \\.env file; settings from the environment only\n(?:" + kStamp + "[^\n]*\n)*";
const std::string kVersion = kStamp + "Version: [^\n]*\nCommit: [^\n]*\nBuild Date: [^\n]+\n\n$";
const std::string kUsage =
    "Usage of [^\n]*:\n  -check\n    \tCheck the settings, the files they name and the database connection, then "
    "exit\n  -version\n    \tShow version information\n$";

const std::regex kDatabaseTried("^" + kStamp + "ERROR failed to initialize database, got error [^\n]*\n$");

TEST(CommandLine, EndsBeforeServingWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrPattern;
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, kStartUp + kVersion},
      {{"--version"}, 0, kStartUp + kVersion},
      {{"-version=true"}, 0, kStartUp + kVersion},
      {{"-h"}, 0, kStartUp + kUsage},
      {{"-help"}, 0, kStartUp + kUsage},
      {{"-x"}, 2, kStartUp + "flag provided but not defined: -x\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    Process process(dir.Path(), c.args, {});
    auto status = process.Wait(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(std::regex_search(process.Stderr(), std::regex(c.stderrPattern))) << process.Stderr();
    // The database step runs before the command line is read: with no
    // database configured its one entry is all that reaches standard output.
    EXPECT_TRUE(std::regex_match(process.Stdout(), kDatabaseTried)) << process.Stdout();
  }
}

// The three lines that -version prints, run in dir.
std::string VersionLines(const std::filesystem::path& dir) {
  Process process(dir, {"-version"}, {});
  auto status = process.Wait(10s);
  EXPECT_TRUE(status && *status == 0);
  std::smatch m;
  const std::string text = process.Stderr();
  if (!std::regex_search(text, m, std::regex("Version: [^\n]*\nCommit: [^\n]*\nBuild Date: [^\n]*"))) return text;
  return m.str();
}

// The version is the build's: the same in any working directory, another
// git checkout's commit included, never empty, and with the date of the
// build rather than of the run.
TEST(CommandLine, VersionIsTheBuildsWhereverItRuns) {
  TempDir plain;
  TempDir checkout;
  const std::string git = "git -C '" + checkout.Path().string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git +
                         "-c user.name=t -c user.email=t@t commit -q --allow-empty -m x && " + git + "tag v9.9.9")
                            .c_str()),
            0);
  const std::string inPlain = VersionLines(plain.Path());
  std::this_thread::sleep_for(1100ms);  // a date of the run would differ
  const std::string inCheckout = VersionLines(checkout.Path());
  EXPECT_EQ(inPlain, inCheckout);
  EXPECT_EQ(inPlain.find("v9.9.9"), std::string::npos) << inPlain;
  EXPECT_TRUE(std::regex_match(inPlain, std::regex("Version: [^\n]+\nCommit: [^\n]+\nBuild Date: [^\n]+"))) << inPlain;
}

}  // namespace
}  // namespace korvo::e2e
