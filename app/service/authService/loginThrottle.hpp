// Failed password sign-ins counted per address, so that nobody can try
// passwords against an account as fast as the server hashes them.
//
// Each address (compared in ASCII lower case) keeps the times of its latest
// failures; once `limit` of them fall within `window`, further sign-ins are
// refused until the oldest of them leaves the window. A success clears the
// address. The table holds at most `capacity` addresses and drops the least
// recently touched first, so a flood of distinct addresses cannot grow it;
// every operation costs O(1). Nothing is stored outside the process: each
// instance of the server counts on its own. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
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

  // A limit of 0 counts nothing and refuses nothing.
  LoginThrottle(std::int64_t limit, std::chrono::nanoseconds window, std::size_t capacity = 100000);

  // How long the address must wait before its next sign-in; nothing when it may go on.
  std::optional<std::chrono::seconds> RetryAfter(std::string_view email, Clock::time_point now = Clock::now());
  void Failed(std::string_view email, Clock::time_point now = Clock::now());
  void Succeeded(std::string_view email);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // oldest first, at most limit_
    std::list<std::string>::iterator age;    // place in recent_
  };
  // Drops failures that have left the window.
  void expire(Entry& entry, Clock::time_point now) const;

  std::int64_t limit_;
  std::chrono::nanoseconds window_;
  std::size_t capacity_;
  std::mutex mu_;
  std::list<std::string> recent_;  // addresses, the most recently touched first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvo::authService
