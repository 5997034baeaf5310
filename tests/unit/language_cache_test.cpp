/*
 * Checks which answers the cache keeps and when it has to ask again. Every Get is handed a look-up
 * that counts its calls, so the count tells whether an answer was held or fetched. The count lives
 * in one CountingLookup that several caches share, so it goes back to 0 before each new scenario.
 */
#include "service/langsService/languageCache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/mariadb.hpp"

namespace korvo::langsService {
namespace {

using namespace std::chrono_literals;

// A look-up that counts its calls and answers with the next result.
struct CountingLookup {
  errors::Result<view::Language> answer;
  int calls = 0;
  // The callable holds a pointer to this object, so the object has to outlive it and stay in
  // place.
  LanguageCache::Lookup fn() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

view::Language language(std::uint64_t id) {
  view::Language lang;
  lang.ID = id;
  return lang;
}

TEST(LanguageCache, KeepsFoundAndMissingAnswersButNotFailures) {
  struct Case {
    std::string name;
    errors::Result<view::Language> answer;
    int callsForTwoGets;
  };
  const std::vector<Case> cases = {
      {"found", language(7), 1},
      {"none matched", errors::Fail(db::ErrRecordNotFound), 1},
      {"database failure", errors::Fail(errors::Error("server has gone away")), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageCache cache(1h);
    CountingLookup lookup{c.answer};
    auto first = cache.Get("default", "", lookup.fn());
    auto second = cache.Get("default", "", lookup.fn());
    EXPECT_EQ(lookup.calls, c.callsForTwoGets);
    ASSERT_EQ(second.has_value(), c.answer.has_value());
    if (second) {
      EXPECT_EQ(second->ID, 7u);
    }
  }
}

TEST(LanguageCache, OffExpiredClearedOrFullMeansALookup) {
  CountingLookup lookup{language(1)};
  LanguageCache off(0s);
  off.Get("default", "", lookup.fn());
  off.Get("default", "", lookup.fn());
  EXPECT_EQ(lookup.calls, 2);

  lookup.calls = 0;
  LanguageCache brief(20ms);
  brief.Get("default", "", lookup.fn());
  // Twice the 20 ms lifetime, so the first answer has surely expired.
  std::this_thread::sleep_for(40ms);
  brief.Get("default", "", lookup.fn());
  EXPECT_EQ(lookup.calls, 2);

  lookup.calls = 0;
  LanguageCache cache(1h);
  cache.Get("default", "", lookup.fn());
  cache.Clear();
  cache.Get("default", "", lookup.fn());
  EXPECT_EQ(lookup.calls, 2);

  // Keys come from requests: a flood of new ones starts the cache afresh.
  lookup.calls = 0;
  // The cache still holds "default" here, so kMaxEntries new keys overflow it. Had "default"
  // survived, the last Get would add no call and the count would stop at kMaxEntries.
  for (size_t i = 0; i < LanguageCache::kMaxEntries; ++i) cache.Get("iso", std::to_string(i), lookup.fn());
  cache.Get("default", "", lookup.fn());
  EXPECT_EQ(lookup.calls, static_cast<int>(LanguageCache::kMaxEntries) + 1);
}

}  // namespace
}  // namespace korvo::langsService
