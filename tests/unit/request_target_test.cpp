// How a request target splits into path and query, and how percent-escapes
// decode under the two rules for broken ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "delivery/web/context.hpp"
#include "delivery/web/request.hpp"

namespace korvo::web {
namespace {

TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"*", "*", ""},
      // Absolute form: scheme and authority are not part of the path.
      {"http://example.com/health", "/health", ""},
      {"HTTPS://user@example.com:8443/a/b?x=1", "/a/b", "x=1"},
      {"http://example.com", "/", ""},
      {"http://example.com?x=1", "/", "x=1"},
      {"http://[::1]:3000/a", "/a", ""},
      {"web+korvo.v2-x://host/a", "/a", ""},
      // Not a scheme: the target is a path as it stands.
      {"/http://example.com/a", "/http://example.com/a", ""},
      {"1http://example.com/a", "1http://example.com/a", ""},
      {"http:/example.com/a", "http:/example.com/a", ""},
      {"://example.com/a", "://example.com/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Target t = SplitTarget(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
}

TEST(PercentDecode, BrokenEscapesFailOrStayAsTheyAre) {
  struct Case {
    std::string in;
    std::optional<std::string> failing;
    std::string keeping;
  };
  const Case cases[] = {
      {"a%20b+c", "a b c", "a b c"}, {"%41%6a%6A", "Ajj", "Ajj"},      {"%2525", "%25", "%25"},
      {"%zz", std::nullopt, "%zz"},  {"50%", std::nullopt, "50%"},     {"a%2", std::nullopt, "a%2"},
      {"%%41", std::nullopt, "%A"},  {"%g1%41", std::nullopt, "%g1A"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, true, BrokenEscape::Fail), c.failing);
    EXPECT_EQ(PercentDecode(c.in, true, BrokenEscape::Keep), c.keeping);
  }
  EXPECT_EQ(PercentDecode("a+b", false, BrokenEscape::Keep), "a+b");
}

}  // namespace
}  // namespace korvo::web
