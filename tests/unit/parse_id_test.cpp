// Identifiers in query strings: one parser, strict for the product routes,
// clamping for the language filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "delivery/web/request.hpp"

namespace korvo::web {
namespace {

using ID = std::optional<std::uint64_t>;

// The largest signed 64-bit value, 2^63 - 1; Clamp cuts larger numbers down to it.
constexpr std::uint64_t kMaxInt64 = 9223372036854775807u;
// The smallest signed value, -2^63, as it looks once converted to unsigned: 2^63.
constexpr std::uint64_t kMinInt64AsID = 9223372036854775808u;

// Text is read as a signed number and then converted to unsigned, so "-1" becomes 2^64 - 1.
TEST(ParseID, SignedDecimalsUnderBothRules) {
  struct Case {
    std::string text;
    // nullopt means the text is refused.
    ID strict;
    ID clamped;
  };
  // The two rules differ just for well-formed numbers out of range. 18446744073709551615 would fit
  // an unsigned ID but not the signed range, so Strict refuses it and Clamp gives kMaxInt64.
  // Leading zeros do not count towards the range.
  const Case cases[] = {
      {"12", 12, 12},
      {"+12", 12, 12},
      {"012", 12, 12},
      {"0", 0, 0},
      {"-0", 0, 0},
      {"-1", 18446744073709551615u, 18446744073709551615u},
      {"9223372036854775807", kMaxInt64, kMaxInt64},
      {"-9223372036854775808", kMinInt64AsID, kMinInt64AsID},
      // Outside the signed 64-bit range.
      {"9223372036854775808", std::nullopt, kMaxInt64},
      {"18446744073709551615", std::nullopt, kMaxInt64},
      {"-9223372036854775809", std::nullopt, kMinInt64AsID},
      {"000000000000000000000000000042", 42, 42},
      // Not a signed decimal.
      {"", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    // The quotes make blanks and empty text visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseID(c.text, IDRange::Strict), c.strict);
    EXPECT_EQ(ParseID(c.text, IDRange::Clamp), c.clamped);
  }
}

}  // namespace
}  // namespace korvo::web
