/*
 * Checks how .env text is read into ordered pairs of name and value, and how such a file is merged
 * into the process environment. The parser tests work on strings, with one table of accepted forms
 * and one of errors that name the line. The merge tests use a fixture that clears its variables
 * before and after each test, because the environment is shared by the whole process. Merging must
 * keep what is already set and apply nothing from a malformed file.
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

// The expected pairs are a vector, so their order is compared too.
struct ParseCase {
  const char* name;
  const char* text;
  Pairs want;
};

TEST(ParseDotenv, ReadsTheCommonForms) {
  ::setenv("DOTENV_TEST_FROM_ENV", "shell", 1);
  // A hash starts a comment only after a blank, so a#b stays whole. Within double quotes \$ gives
  // a plain dollar, and the unknown escape \q keeps its backslash. For A=1, B=2, A=3 the result
  // lists A first with the value 3, and a later $A expands to 3.
  const ParseCase cases[] = {
      {"assignment forms", "A=1\nB: two\nexport C=3\nexport\tD = 4\n", {{"A", "1"}, {"B", "two"}, {"C", "3"}, {"D", "4"}}},
      {"blank lines and comments", "\n  \n# A=no\n  # B=no\nA=1\n", {{"A", "1"}}},
      {"unquoted trimmed, comment after a blank", "A =  x y  # note\nB=a#b\nC=\nD= #only\n",
       {{"A", "x y"}, {"B", "a#b"}, {"C", ""}, {"D", ""}}},
      {"first separator splits", "URL: http://h:1/p?a=b\nE=x:y\n", {{"URL", "http://h:1/p?a=b"}, {"E", "x:y"}}},
      {"single quotes are literal", R"(A='  $HOME \n "x" # y ')", {{"A", R"(  $HOME \n "x" # y )"}}},
      {"double quote escapes", R"(A="a\nb\tc\rd\"e\\f\$g\qh")", {{"A", "a\nb\tc\rd\"e\\f$g\\qh"}}},
      {"quoted value with a comment", "A=\"x # y\"  # z\nB='' #\n", {{"A", "x # y"}, {"B", ""}}},
      {"expansion from earlier lines first", "DOTENV_TEST_FROM_ENV=file\nB=\"${DOTENV_TEST_FROM_ENV}-$DOTENV_TEST_FROM_ENV\"\n",
       {{"DOTENV_TEST_FROM_ENV", "file"}, {"B", "file-file"}}},
      {"expansion from the environment", "A=\"<$DOTENV_TEST_FROM_ENV>\"\nB=${DOTENV_TEST_FROM_ENV}/x\n",
       {{"A", "<shell>"}, {"B", "shell/x"}}},
      {"unknown references and lone dollars", "A=\"[$DOTENV_TEST_UNSET][${DOTENV_TEST_UNSET}] $ ${x\"\nB='$A'\n",
       {{"A", "[][] $ ${x"}, {"B", "$A"}}},
      {"later line wins, first position kept", "A=1\nB=2\nA=3\nC=$A\n", {{"A", "3"}, {"B", "2"}, {"C", "3"}}},
      {"CRLF line ends and byte order mark", "\xEF\xBB\xBF" "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  ::unsetenv("DOTENV_TEST_FROM_ENV");
}

TEST(ParseDotenv, NamesTheMalformedLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"A=1\nJUSTANAME\n", "line 2: expected NAME=VALUE or NAME: VALUE"},
      {"1A=x", "line 1: invalid variable name \"1A\""},
      {"A B=x", "line 1: invalid variable name \"A B\""},
      {"=x", "line 1: invalid variable name \"\""},
      {"# c\n\nA=\"open\n", "line 3: unterminated quoted value"},
      {"A='open", "line 1: unterminated quoted value"},
      {"A=\"ends in escape\\\"", "line 1: unterminated quoted value"},
      {"A=\"x\"y", "line 1: unexpected text after quoted value"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseDotenv(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), message);
  }
}

class MergeDotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    // Also removes the empty directory that one test creates at this path.
    std::filesystem::remove(path_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    // The marker keeps a missing variable apart from one that is set to empty text.
    return value ? value : "<unset>";
  }

  static constexpr const char* kNames[] = {"DOTENV_TEST_SHELL", "DOTENV_TEST_NEW", "DOTENV_TEST_EMPTY"};
  std::filesystem::path path_;
};

TEST_F(MergeDotenvFileTest, AddsOnlyMissingVariables) {
  ::setenv("DOTENV_TEST_SHELL", "from shell", 1);
  ::setenv("DOTENV_TEST_EMPTY", "", 1);
  write("DOTENV_TEST_SHELL=from file\nDOTENV_TEST_EMPTY=from file\nDOTENV_TEST_NEW=\"new $DOTENV_TEST_SHELL\"\n");

  ASSERT_TRUE(MergeDotenvFile(path_).has_value());
  EXPECT_EQ(env("DOTENV_TEST_SHELL"), "from shell");
  EXPECT_EQ(env("DOTENV_TEST_EMPTY"), "");
  // The expansion uses the file's own earlier line, although that line lost to the shell's value
  // in the environment.
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "new from file");
}

TEST_F(MergeDotenvFileTest, AppliesNothingFromAMalformedFile) {
  write("DOTENV_TEST_NEW=1\nbroken line\n");
  auto merged = MergeDotenvFile(path_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().Message(), path_.string() + ": line 2: expected NAME=VALUE or NAME: VALUE");
  // The first line is valid on its own, so no variable may be set until the whole text has been
  // parsed.
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "<unset>");
}

TEST_F(MergeDotenvFileTest, ReportsAMissingOrUnreadableFile) {
  // SetUp only chooses the path, so no file exists there yet.
  auto missing = MergeDotenvFile(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + path_.string() + ": No such file or directory");

  // A directory can be opened for reading but not read from, which leads to the "read" message
  // instead of the "open" one.
  std::filesystem::create_directory(path_);
  auto directory = MergeDotenvFile(path_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + path_.string() + ": Is a directory");
}

}  // namespace
}  // namespace korvo::config
