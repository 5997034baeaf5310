// Failed password sign-ins counted per address, so that nobody can try
// passwords against an account as fast as the server hashes them.
//
// Each address (compared in ASCII lower case, as accounts are looked up)
// keeps the times of its latest failures; a sign-in counts from the moment
// it begins, so attempts that overlap cannot run past the limit. Once
// `limit` failures and attempts still under way fall within `window`,
// further sign-ins are refused until the oldest failure leaves the window.
// A success clears the address. The table holds at most `capacity`
// addresses: to make room it drops the least recently touched one that is
// neither locked out nor has an attempt under way, so a flood of distinct
// addresses can neither grow it nor free a locked address; when every
// address held is locked, a new one waits. Every operation costs O(1)
// amortized. Nothing is stored outside the process: each instance of the
// server counts on its own. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvo::authService {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Failed, Succeeded, Neither };

  static constexpr std::int64_t kDefaultCapacity = 100000;

  // A limit of 0 counts nothing and refuses nothing; a capacity of 0 or
  // less is the default.
  LoginThrottle(std::int64_t limit, std::chrono::nanoseconds window, std::int64_t capacity = kDefaultCapacity);

  // Starts a sign-in of the address: how long it must wait before the next
  // one, and nothing begun; or nothing, and the attempt counts until Finish.
  std::optional<std::chrono::seconds> Begin(std::string_view email, Clock::time_point now = Clock::now());
  // Ends a begun attempt: a failure stays counted within the window, a
  // success clears the address, Neither leaves no trace.
  void Finish(std::string_view email, Outcome outcome, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // oldest first, at most limit_
    std::int64_t inFlight = 0;               // begun, not yet finished
    std::list<std::string>::iterator age;    // place in recent_
  };
  // Drops failures that have left the window.
  void expire(Entry& entry, Clock::time_point now) const;
  bool locked(const Entry& entry) const;
  // Drops one address that is neither locked nor in flight, looking at a
  // few of the least recently touched; false when none of them may go.
  bool makeRoom(Clock::time_point now);

  std::int64_t limit_;
  std::chrono::nanoseconds window_;
  std::size_t capacity_;
  std::mutex mu_;
  std::list<std::string> recent_;  // addresses, the most recently touched first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvo::authService
