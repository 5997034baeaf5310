// Recent events per key within a sliding window, for a bounded number of
// keys: the tables behind the sign-in and mail budgets.
//
// A key is full once `limit` events counted within `window` and events still
// under way reach the limit; it has room again when its oldest counted event
// leaves the window. Only the latest `limit` events of a key are kept. The
// table holds at most `capacity` keys: to make room for a new one it drops
// the least recently touched key that is neither full nor has an event under
// way, looking at a few of them; when none of those may go, the new key's
// event goes uncounted (the caller decides nothing on a full table). Every
// operation costs O(1) amortized.
//
// Not safe for concurrent use: each budget guards its tables with one lock,
// so that it checks and counts all of them in one step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvo::authService {

class WindowCounts {
 public:
  using Clock = std::chrono::steady_clock;
  // How an event under way ends: counted within the window, gone without
  // a trace, or clearing every counted event of its key.
  enum class Ending { Counted, Uncounted, Cleared };

  // The wait of a key whose events under way fill its limit.
  static constexpr std::chrono::seconds kBusyWait{1};

  // A limit of 0 or less counts nothing and is never full; a capacity below
  // 1 is 1.
  WindowCounts(std::int64_t limit, std::chrono::nanoseconds window, std::int64_t capacity);

  // How long key must wait at now before it has room for one more event
  // (whole seconds, rounded up); nothing when it has room.
  std::optional<std::chrono::seconds> Wait(const std::string& key, Clock::time_point now);
  // The events of key counted within the window at now, and under way.
  std::int64_t Held(const std::string& key, Clock::time_point now);
  // Starts an event of key, under way until End; false when it goes
  // uncounted (no limit, or no room for the key), and End must not follow.
  bool Begin(const std::string& key, Clock::time_point now);
  // Ends an event that Begin counted.
  void End(const std::string& key, Ending ending, Clock::time_point now);
  // Begin and End(Counted) at once; false when it went uncounted.
  bool Add(const std::string& key, Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> events;  // oldest first, at most limit_
    std::int64_t underWay = 0;
    std::list<std::string>::iterator age;  // place in recent_
  };
  // The entry of key with the events that left the window dropped; null
  // when the table holds none.
  Entry* find(const std::string& key, Clock::time_point now);
  bool full(const Entry& entry) const;
  // Drops one key that is neither full nor has an event under way; false
  // when none of the least recently touched ones may go.
  bool makeRoom(Clock::time_point now);
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  std::int64_t limit_;
  std::chrono::nanoseconds window_;
  std::size_t capacity_;
  std::list<std::string> recent_;  // keys, the most recently touched first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvo::authService
