// Calls that overlap: the same call on several threads, released together.
#pragma once

#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace korvo::test {

// The statuses of n calls of fn(i) on n threads, released together so that
// they overlap.
inline std::vector<int> Overlapping(int n, const std::function<int(int)>& fn) {
  std::vector<int> statuses(static_cast<size_t>(n));
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[static_cast<size_t>(i)] = fn(i);
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

}  // namespace korvo::test
