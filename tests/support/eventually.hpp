// Waiting for a state that other threads or processes reach.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvo::test {

// Polls check every 50 ms until it holds or timeout has passed; its last
// answer.
inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  for (auto end = Clock::now() + timeout; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (check()) return true;
  }
  return check();
}

}  // namespace korvo::test
