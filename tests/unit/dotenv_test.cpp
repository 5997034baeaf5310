/*
 * Checks how dotenv text becomes an ordered list of variables plus a list of faults, and how a
 * file's variables reach the process environment. The parse tests run tables of texts through
 * ParseDotenv and compare both results. The merge tests write a temporary file, pass its path to
 * MergeDotenvFile and read the outcome back with getenv. The environment is shared by the whole
 * process, so tests that set variables unset them again at the end.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvo::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char* name;
  const char* text;
  // Order counts, because vectors compare element by element. A repeated name keeps the place of
  // its first line and takes the value of its last, so A=1, B=2, A=3 gives A=3 and then B=2.
  Pairs want;
};

TEST(ParseDotenv, ReadsTheCommonForms) {
  ::setenv("DOTENV_TEST_FROM_ENV", "shell", 1);
  // In double quotes an unknown escape such as \q keeps its backslash, while \$ gives a plain
  // dollar that starts no reference. An unset name expands to nothing, but a lone dollar and an
  // unclosed ${ stay as written.
  const ParseCase cases[] = {
      {"assignment forms",
       "A=1\nB: two\nexport C=3\nexport\tD = 4\n",
       {{"A", "1"}, {"B", "two"}, {"C", "3"}, {"D", "4"}}},
      {"blank lines and comments", "\n  \n# A=no\n  # B=no\nA=1\n", {{"A", "1"}}},
      {"unquoted trimmed, comment after a blank",
       "A =  x y  # note\nB=a#b\nC=\nD= #only\n",
       {{"A", "x y"}, {"B", "a#b"}, {"C", ""}, {"D", ""}}},
      {"first separator splits", "URL: http://h:1/p?a=b\nE=x:y\n", {{"URL", "http://h:1/p?a=b"}, {"E", "x:y"}}},
      {"single quotes are literal", R"(A='  $HOME \n "x" # y ')", {{"A", R"(  $HOME \n "x" # y )"}}},
      {"double quote escapes", R"(A="a\nb\tc\rd\"e\\f\$g\qh")", {{"A", "a\nb\tc\rd\"e\\f$g\\qh"}}},
      {"quoted value with a comment", "A=\"x # y\"  # z\nB='' #\n", {{"A", "x # y"}, {"B", ""}}},
      {"expansion from earlier lines first",
       "DOTENV_TEST_FROM_ENV=file\nB=\"${DOTENV_TEST_FROM_ENV}-$DOTENV_TEST_FROM_ENV\"\n",
       {{"DOTENV_TEST_FROM_ENV", "file"}, {"B", "file-file"}}},
      {"expansion from the environment",
       "A=\"<$DOTENV_TEST_FROM_ENV>\"\nB=${DOTENV_TEST_FROM_ENV}/x\n",
       {{"A", "<shell>"}, {"B", "shell/x"}}},
      {"unknown references and lone dollars",
       "A=\"[$DOTENV_TEST_UNSET][${DOTENV_TEST_UNSET}] $ ${x\"\nB='$A'\n",
       {{"A", "[][] $ ${x"}, {"B", "$A"}}},
      {"later line wins, first position kept", "A=1\nB=2\nA=3\nC=$A\n", {{"A", "3"}, {"B", "2"}, {"C", "3"}}},
      {"CRLF line ends and byte order mark",
       "\xEF\xBB\xBF"
       "A=1\r\nB=\"2\"\r\n",
       {{"A", "1"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    Dotenv got = ParseDotenv(c.text);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(got.faults.empty()) << c.name << ": " << got.faults.front().Message();
    EXPECT_EQ(got.vars, c.want) << c.name;
  }
  ::unsetenv("DOTENV_TEST_FROM_ENV");
}

std::vector<std::string> messages(const Faults& faults) {
  std::vector<std::string> out;
  for (const Fault& fault : faults) out.push_back(fault.Message());
  return out;
}

TEST(ParseDotenv, NamesEachMalformedLineAndKeepsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> faults;
    Pairs kept;
  };
  const Case cases[] = {
      {"A=1\nJUSTANAME\n", {"line 2: expected NAME=VALUE or NAME: VALUE"}, {{"A", "1"}}},
      {"1A=x", {"line 1: invalid variable name \"1A\""}, {}},
      {"A B=x", {"line 1: invalid variable name \"A B\""}, {}},
      {"=x", {"line 1: invalid variable name \"\""}, {}},
      {"# c\n\nA=\"open\n", {"line 3: unterminated quoted value"}, {}},
      {"A='open", {"line 1: unterminated quoted value"}, {}},
      {"A=\"ends in escape\\\"", {"line 1: unterminated quoted value"}, {}},
      {"A=\"x\"y", {"line 1: unexpected text after quoted value"}, {}},
      // Every bad line is named, never its text (it may hold a secret).
      {"X=1\nDB_PASSWORD=\"s3cret\nY=2\nnot one\n",
       {"line 2: unterminated quoted value", "line 4: expected NAME=VALUE or NAME: VALUE"},
       {{"X", "1"}, {"Y", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Dotenv got = ParseDotenv(c.text);
    EXPECT_EQ(messages(got.faults), c.faults);
    EXPECT_EQ(got.vars, c.kept);
  }
}

class MergeDotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing one file.
    path_ = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    // This also removes the empty directory that one test creates, and a path that does not exist
    // is no error.
    std::filesystem::remove(path_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the file is read.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    // The marker tells an unset variable from one set to the empty string, which getenv reports as
    // a non-null pointer.
    return value ? value : "<unset>";
  }

  // A variable that a test here sets or merges must be listed, or its value leaks into later tests
  // of the same process.
  static constexpr const char* kNames[] = {"DOTENV_TEST_SHELL", "DOTENV_TEST_NEW", "DOTENV_TEST_EMPTY"};
  std::filesystem::path path_;
};

TEST_F(MergeDotenvFileTest, AddsOnlyMissingVariables) {
  ::setenv("DOTENV_TEST_SHELL", "from shell", 1);
  ::setenv("DOTENV_TEST_EMPTY", "", 1);
  write("DOTENV_TEST_SHELL=from file\nDOTENV_TEST_EMPTY=from file\nDOTENV_TEST_NEW=\"new $DOTENV_TEST_SHELL\"\n");

  Merged merged = MergeDotenvFile(path_);
  EXPECT_TRUE(merged.found);
  EXPECT_TRUE(merged.faults.empty());
  EXPECT_EQ(env("DOTENV_TEST_SHELL"), "from shell");
  // A variable set to the empty string counts as present, so the file does not replace it.
  EXPECT_EQ(env("DOTENV_TEST_EMPTY"), "");
  // The reference takes the file's own earlier line, even though that line lost to the shell's
  // value in the environment.
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "new from file");
}

// The good lines apply, so that a LOG_FORMAT among them shapes the lines
// that report the bad ones.
TEST_F(MergeDotenvFileTest, AppliesTheGoodLinesAndNamesTheBadOnes) {
  write("DOTENV_TEST_NEW=1\nbroken line\n");
  Merged merged = MergeDotenvFile(path_);
  EXPECT_TRUE(merged.found);
  EXPECT_EQ(messages(merged.faults),
            std::vector<std::string>{path_.string() + " line 2: expected NAME=VALUE or NAME: VALUE"});
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "1");
}

TEST_F(MergeDotenvFileTest, AMissingFileIsNoFaultAnUnreadableOneIs) {
  Merged missing = MergeDotenvFile(path_);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.faults.empty());

  // A directory stands in for an unreadable file: the path exists, so found is true, but reading
  // it fails with the system's own error text.
  std::filesystem::create_directory(path_);
  Merged directory = MergeDotenvFile(path_);
  EXPECT_TRUE(directory.found);
  EXPECT_EQ(messages(directory.faults), std::vector<std::string>{"read " + path_.string() + ": Is a directory"});
}

}  // namespace
}  // namespace korvo::config
