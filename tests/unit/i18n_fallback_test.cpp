// The built-in English texts stay the ones db/seed.sql stores: every key the
// seed gives a text has the same text built in.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "utils/i18n/fallback.hpp"

namespace korvo::i18n {
namespace {

struct SeedText {
  std::string key;  // as T_ is called with: "component.key", or the bare key in "be"
  std::string en;
};

std::string unquote(std::string text) { return std::regex_replace(text, std::regex("''"), "'"); }

// The rows of seed_texts: (component, key, en, pl).
std::vector<SeedText> seedTexts() {
  std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/db/seed.sql");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::string block = text.substr(text.find("INSERT INTO seed_texts"));
  block = block.substr(0, block.find("INSERT INTO korvo_translations"));
  const std::string quoted = R"('((?:[^']|'')*)')";
  std::regex row(R"(\(\s*)" + quoted + R"(,\s*)" + quoted + R"(,\s*)" + quoted + R"(,\s*)" + quoted + R"(\s*\))");
  std::vector<SeedText> texts;
  for (std::sregex_iterator it(block.begin(), block.end(), row), end; it != end; ++it) {
    std::string component = (*it)[1];
    std::string key = (*it)[2];
    texts.push_back({component == "be" ? key : component + "." + key, unquote((*it)[3])});
  }
  return texts;
}

TEST(EnglishFallback, HoldsTheEnglishTextOfEverySeededKey) {
  std::vector<SeedText> texts = seedTexts();
  ASSERT_GT(texts.size(), 50u);
  for (const SeedText& t : texts) {
    SCOPED_TRACE(t.key);
    auto english = EnglishFallback(t.key);
    ASSERT_TRUE(english);
    EXPECT_EQ(*english, t.en);
  }
}

TEST(EnglishFallback, KnowsNoOtherKey) {
  EXPECT_FALSE(EnglishFallback("error.err_not_a_key"));
  EXPECT_FALSE(EnglishFallback("err_internal_server_error"));  // lies in "error", not "be"
  EXPECT_FALSE(EnglishFallback(""));
}

}  // namespace
}  // namespace korvo::i18n
