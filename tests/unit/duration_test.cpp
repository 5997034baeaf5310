/*
 * Pins down the text form of durations in both directions, to the nanosecond and up to the limits
 * of a signed 64-bit count. Tables feed ParseDuration with accepted and refused texts, and
 * FormatDuration with values and their exact spelling. A last test joins the two by parsing what
 * was formatted. Results are compared as counts, so a failure prints plain nanoseconds.
 */
#include "config/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvo::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kMax = nanoseconds{std::numeric_limits<std::int64_t>::max()};
// The negative limit reaches one nanosecond further than the positive one, so its magnitude,
// 9223372036854775808, does not fit the signed type. Code that negates the value first would
// overflow.
constexpr auto kMin = nanoseconds{std::numeric_limits<std::int64_t>::min()};

struct ParseCase {
  const char* text;
  nanoseconds want;
};

TEST(ParseDuration, AcceptsSignedSumsOfUnits) {
  // A fraction may have more digits than 64 bits hold, and what lies below a nanosecond is cut,
  // not rounded: 0.8301034832854775807h is 2988.3725398277 seconds and gives 49m48.372539827s.
  // Both Unicode spellings of the micro sign are accepted.
  const ParseCase cases[] = {
      {"0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"1h", hours{1}},
      {"90m", minutes{90}},
      {"1h30m", minutes{90}},
      {"1.5h", minutes{90}},
      {"300ms", milliseconds{300}},
      {"-5s", seconds{-5}},
      {"+5s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.s", seconds{1}},
      {"10ns", nanoseconds{10}},
      {"10us", microseconds{10}},
      {"10\u00b5s", microseconds{10}},
      {"10\u03bcs", microseconds{10}},
      {"1h1m1s1ms1us1ns", hours{1} + minutes{1} + seconds{1} + milliseconds{1} + microseconds{1} + nanoseconds{1}},
      {"1.000000001s", seconds{1} + nanoseconds{1}},
      {"0.100000000000000000000h", minutes{6}},
      {"0.830103483285477580700h", minutes{49} + seconds{48} + nanoseconds{372539827}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT stops the test here, because the next line dereferences the result. The error is read
    // only on failure, when there is one.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(ParseDuration, RefusesMalformedAndOverflowingTexts) {
  // Only a single 0 may go without a unit; 00 may not. A unit runs on to the next digit, point or
  // end of text, so a trailing blank becomes part of the name "h ". The sum is checked as well as
  // its terms: 9223372036854ms775us808ns is one nanosecond too many, and twice
  // 9223372036854775808ns would wrap to 0 in unsigned 64-bit arithmetic.
  const ErrorCase cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {"-.s", R"(invalid duration "-.s")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"3600", R"(missing unit in duration "3600")"},
      {"00", R"(missing unit in duration "00")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1h ", R"(unknown unit "h " in duration "1h ")"},
      {"1H", R"(unknown unit "H" in duration "1H")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999ns", R"(invalid duration "99999999999999999999ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

struct FormatCase {
  nanoseconds value;
  const char* want;
};

TEST(FormatDuration, WritesLargestUnitsAndTrimsFractions) {
  // Below a second one unit carries the fraction; from a second up the smaller units are written
  // even when zero, so two hours give 2h0m0s.
  const FormatCase cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{850}, "850ns"},
      {nanoseconds{1100}, "1.1\u00b5s"},
      {nanoseconds{1500}, "1.5\u00b5s"},
      {microseconds{3}, "3\u00b5s"},
      {nanoseconds{1234567}, "1.234567ms"},
      {milliseconds{2200}, "2.2s"},
      {milliseconds{2500}, "2.5s"},
      {seconds{1}, "1s"},
      {minutes{1} + milliseconds{3200}, "1m3.2s"},
      {minutes{4} + seconds{5} + milliseconds{1}, "4m5.001s"},
      {minutes{8} + nanoseconds{1}, "8m0.000000001s"},
      {hours{2}, "2h0m0s"},
      {hours{5} + minutes{6} + seconds{7} + milliseconds{1}, "5h6m7.001s"},
      {nanoseconds{-1500}, "-1.5\u00b5s"},
      {seconds{-90}, "-1m30s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.value), c.want) << c.value.count();
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  // The braced list needs a single element type, which the sum of minutes and nanoseconds meets
  // because it is counted in nanoseconds.
  for (auto d : {nanoseconds{1}, nanoseconds{1234567}, minutes{90} + nanoseconds{7}, kMax, kMin}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace korvo::config
