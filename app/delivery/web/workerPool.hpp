// The threads that run request handlers.
//
// Handlers may block (database, mail server, Google), so they never run on
// the I/O threads. The pool grows a thread whenever a task arrives and no
// thread is free, up to a ceiling, so a few requests stuck on a silent peer
// cannot hold up the rest; threads beyond the minimum leave after a minute
// without work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvo::web {

class WorkerPool {
 public:
  WorkerPool(size_t minThreads, size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void work();

  const size_t min_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvo::web
