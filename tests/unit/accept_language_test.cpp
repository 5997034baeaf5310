// The reduction of an Accept-Language value to the code the language step
// looks up: only the first entry counts.
#include <gtest/gtest.h>

#include "delivery/middleware/language.hpp"

namespace korvo::middleware {
namespace {

TEST(ParseAcceptLanguage, KeepsTheLowerCasePrimaryCodeOfTheFirstEntry) {
  struct Case {
    std::string header;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"en-US,en;q=0.9", "en"},
      {"PL", "pl"},
      {" de ; q=0.8", "de"},
      {"pt-BR;q=0.7, en", "pt"},
      {"*", "*"},
      {"", ""},
      {",en", ""},
      {" \t, pl", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAcceptLanguage(c.header), c.code) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace korvo::middleware
