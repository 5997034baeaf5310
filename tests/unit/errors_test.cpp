#include "utils/errors/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace korvo::errors {
namespace {

// The system's texts, a known number's and an unknown one's (which the C
// library writes into the caller's buffer), stay right while threads ask at
// once.
TEST(SystemMessage, NamesKnownAndUnknownNumbersOnEveryThread) {
  struct Case {
    int err;
    std::string text;
  };
  const std::vector<Case> cases = {{ENOENT, "No such file or directory"},
                                   {EACCES, "Permission denied"},
                                   {98765, "Unknown error 98765"},
                                   {-3, "Unknown error -3"}};
  std::vector<std::jthread> threads;
  std::vector<int> wrong(4, 0);
  for (int& count : wrong) {
    threads.emplace_back([&cases, &count] {
      for (int i = 0; i < 2000; ++i) {
        for (const Case& c : cases) count += SystemMessage(c.err) != c.text;
      }
    });
  }
  threads.clear();
  for (int count : wrong) EXPECT_EQ(count, 0);
  for (const Case& c : cases) EXPECT_EQ(SystemMessage(c.err), c.text);
}

}  // namespace
}  // namespace korvo::errors
