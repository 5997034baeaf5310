// The column limits of the code against db/schema.sql, and the check that a
// value fits its column.
#include "model/columnLimits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>

#include "../support/files.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::model {
namespace {

using Key = std::pair<std::string, std::string>;  // table, column

// Every VARCHAR(n) column of every CREATE TABLE in db/schema.sql.
std::map<Key, std::size_t> schemaVarchars() {
  std::map<Key, std::size_t> found;
  // Group 1 is the table and group 2 the text between its parentheses. The match is literal in
  // case and spacing, and the body may not hold a semicolon, so a table written differently in the
  // schema is silently left out.
  const std::regex table(R"(CREATE TABLE IF NOT EXISTS (\w+) \(([^;]*)\) ENGINE)");
  // The multiline flag lets ^ match at the start of each line, which keeps the pattern to column
  // definitions. Backticks around the name are optional.
  const std::regex column(R"(^\s*`?(\w+)`?\s+VARCHAR\((\d+)\))", std::regex::multiline | std::regex::icase);
  // Kept in a named string because the regex iterators point into it for as long as the loop runs.
  const std::string schema = test::ReadFile(KORVO_SOURCE_DIR "/db/schema.sql");
  for (std::sregex_iterator t(schema.begin(), schema.end(), table), end; t != end; ++t) {
    // Copied out so that the inner iterators, too, have a living string to point into.
    const std::string body = (*t)[2];
    for (std::sregex_iterator c(body.begin(), body.end(), column); c != end; ++c) {
      found[{(*t)[1], (*c)[1]}] = std::stoul((*c)[2]);
    }
  }
  return found;
}

TEST(ColumnLimits, MatchEveryVarcharOfTheirTablesInTheSchema) {
  const auto schema = schemaVarchars();
  ASSERT_FALSE(schema.empty()) << "no VARCHAR column read from db/schema.sql";
  std::map<Key, std::size_t> code;
  for (const ColumnLimit& limit : kColumnLimits)
    code[{std::string(limit.table), std::string(limit.column)}] = limit.maxChars;
  // Only tables the code has a limit for are compared. A new VARCHAR in one of them fails the
  // test, while a table the code does not mention is ignored.
  std::map<Key, std::size_t> schemaOfTheseTables;
  for (const auto& [key, length] : schema) {
    for (const ColumnLimit& limit : kColumnLimits) {
      if (limit.table == key.first) schemaOfTheseTables[key] = length;
    }
  }
  EXPECT_EQ(code, schemaOfTheseTables);
  // If the code's list were empty, both maps would be empty and equal; these two keys make sure
  // that something was compared.
  EXPECT_TRUE(code.contains({"ps_product_lang", "name"}));
  EXPECT_TRUE(code.contains({"korvo_customers", "lang"}));
}

TEST(ColumnLimits, AValueFitsWhenItIsUTF8WithinItsColumnsCharacters) {
  struct Case {
    const char* name;
    std::string table, column, value;
    bool fits;
  };
  const std::string polish128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xC5\x82";  // 128 characters, 256 bytes
    return s;
  }();
  // The bad sequences differ in kind: ED A0 80 would be U+D800, C0 AF is a slash in two bytes
  // instead of one, and E2 82 lacks its third byte. The description row takes 70,000 characters,
  // yet the usage row is refused for one bad byte, so the encoding is checked even where length is
  // no concern.
  const Case cases[] = {
      {"128 characters in a 128 column", "ps_product_lang", "name", std::string(128, 'a'), true},
      {"129 characters", "ps_product_lang", "name", std::string(129, 'a'), false},
      {"128 two-byte characters count as 128", "ps_product_lang", "name", polish128, true},
      {"a byte that is not UTF-8", "ps_product_lang", "name", "\xFF", false},
      {"a lone surrogate", "ps_product_lang", "available_now", "\xED\xA0\x80", false},
      {"an overlong form", "ps_product_lang", "available_now", "\xC0\xAF", false},
      {"a character cut short", "ps_product_lang", "meta_title", "ab\xE2\x82", false},
      {"four-byte characters", "ps_product_lang", "meta_title", "\xF0\x9F\x91\x9F", true},
      {"a long text column holds any length", "ps_product_lang", "description", std::string(70000, 'a'), true},
      {"but only UTF-8", "ps_product_lang", "usage", "<p>\xFF</p>", false},
      {"a language code of ten", "korvo_customers", "lang", "en-GB-oxen", true},
      {"a language code of eleven", "korvo_customers", "lang", "en-GB-oxend", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fits = CheckFits(c.table, c.column, c.value);
    EXPECT_EQ(fits.has_value(), c.fits);
    if (!fits) {
      EXPECT_TRUE(Is(fits.error(), responseErrors::ErrValueDoesNotFit));
      // Must be an assertion, as the next line follows the pointer.
      ASSERT_NE(fits.error().Subject(), nullptr);
      EXPECT_EQ(*fits.error().Subject(), c.column);
    }
  }
}

}  // namespace
}  // namespace korvo::model
