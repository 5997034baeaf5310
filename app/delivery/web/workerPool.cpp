/*
 * Runs queued tasks, taken in order of arrival, on detached threads that share one mutex. Submit
 * wakes or adds a thread, work takes tasks until it may leave, and the destructor waits until the
 * thread count is zero.
 */
#include "delivery/web/workerPool.hpp"

#include <chrono>
#include <thread>

namespace korvo::web {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(60);
}

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads)
    : min_(minThreads), max_(std::max(minThreads, maxThreads)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // idle_ still counts a thread that was notified but has not yet woken, hence the comparison with
  // the queue: with one idle and two queued, another thread starts.
  if (idle_ >= queue_.size() || threads_ >= max_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      continue;
    }
    // Reached only with an empty queue, so tasks queued before the stop still run.
    if (stopping_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, kIdleExit, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && threads_ > min_) break;
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace korvo::web
