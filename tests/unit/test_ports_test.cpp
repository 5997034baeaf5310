// The tests' own ports: KORVO_TEST_PORTS read as first-last, and each port
// of its range handed out once, never one that is taken.
#include <gtest/gtest.h>

#include <set>

#include "../support/loopback.hpp"
#include "../support/ports.hpp"

namespace korvo::test {
namespace {

TEST(TestPorts, RangeIsReadAsFirstDashLast) {
  EXPECT_EQ(ParsePortRange(nullptr), std::nullopt);
  struct Case {
    const char* text;
    std::uint16_t first;
    std::uint16_t last;
  };
  for (const Case& c : {Case{"40000-40099", 40000, 40099}, Case{"7-7", 7, 7}, Case{"1-65535", 1, 65535}}) {
    SCOPED_TRACE(c.text);
    auto range = ParsePortRange(c.text);
    ASSERT_TRUE(range && *range) << (range ? "" : range.error());
    EXPECT_EQ((*range)->first, c.first);
    EXPECT_EQ((*range)->last, c.last);
  }
  for (const char* text :
       {"", "40000", "40000-", "-40000", "40001-40000", "0-10", "1-65536", "a-b", "1-2-3", " 1-2", "1 - 2", "+1-2"}) {
    SCOPED_TRACE(text);
    auto range = ParsePortRange(text);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), "KORVO_TEST_PORTS=\"" + std::string(text) +
                                 "\": wanted first-last, two ports from 1 to 65535 with first <= last");
  }
}

// A range of three ports whose middle one a listener holds: the two others,
// each once, then a failure that names the range; from every start.
TEST(TestPorts, EachFreePortOfTheRangeOnceThenAClearFailure) {
  Listener taken(0);
  const std::uint16_t busy = taken.Port();
  ASSERT_GT(busy, 1);
  ASSERT_LT(busy, 65535);
  const PortRange range{static_cast<std::uint16_t>(busy - 1), static_cast<std::uint16_t>(busy + 1)};
  for (unsigned start : {0u, 1u, 2u, 12345u}) {
    SCOPED_TRACE(start);
    PortSource source(range, start);
    std::set<std::uint16_t> got;
    std::expected<std::uint16_t, std::string> next;
    while ((next = source.Next())) {
      EXPECT_GE(*next, range.first);
      EXPECT_LE(*next, range.last);
      EXPECT_NE(*next, busy);
      EXPECT_TRUE(got.insert(*next).second) << *next << " handed out twice";
      ASSERT_LE(got.size(), 2u);
    }
    EXPECT_EQ(next.error(), "KORVO_TEST_PORTS=" + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                ": every port of the range has been handed out or is in use");
  }
}

TEST(TestPorts, WithoutARangeTheKernelsPortsEachOnce) {
  PortSource source(std::nullopt);
  std::set<std::uint16_t> got;
  for (int i = 0; i < 200; ++i) {
    auto port = source.Next();
    ASSERT_TRUE(port) << port.error();
    EXPECT_TRUE(got.insert(*port).second) << *port << " handed out twice";
  }
}

}  // namespace
}  // namespace korvo::test
