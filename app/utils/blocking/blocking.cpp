#include "utils/blocking/blocking.hpp"

#include <algorithm>
#include <exception>

#include "utils/fiber/fiber.hpp"

namespace korvo::blocking {

// One piece of work, on the stack of the fiber that waits for it, with the
// fiber's local word (the request's id), which the worker takes on for it.
struct Pool::Job {
  const std::function<void()>& work;
  const void* local;
  fiber::Signal done;
  std::exception_ptr thrown;
};

Pool::Pool(size_t workers, size_t queueLimit) : queueLimit_(std::max<size_t>(queueLimit, 1)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
}

Pool::~Pool() { Stop(); }

void Pool::Stop() {
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

errors::Result<> Pool::Run(const std::function<void()>& work) {
  Job job{work, fiber::Local(), {}, {}};
  bool queued = false;
  if (fiber::Active()) {
    sync::MutexLock lock(mu_);
    // Work a worker has not yet taken off the queue may be bound for a worker
    // that is free but not awake yet: the queue is full only once all the
    // workers have work and queueLimit_ more waits.
    if (!stopping_ && queue_.size() + static_cast<size_t>(busy_.load()) >= threads_.size() + queueLimit_) {
      ++refused_;
      return errors::Fail(errors::ErrOverloaded);
    }
    if (!stopping_) {
      queue_.push_back(&job);
      ++queued_;
      queued = true;
    }
  }
  if (!queued) {
    work();
    return {};
  }
  wake_.notify_one();
  job.done.Wait();
  if (job.thrown) std::rethrow_exception(job.thrown);
  return {};
}

Counts Pool::Stats() const { return Counts{busy_.load(), queued_.load(), refused_.load()}; }

void Pool::serve() {
  sync::MutexLock lock(mu_);
  while (true) {
    lock.Wait(wake_, [this]() KORVO_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job* job = queue_.front();
    queue_.pop_front();
    --queued_;
    ++busy_;
    lock.Unlock();
    fiber::SetLocal(job->local);
    try {
      job->work();
    } catch (...) {
      job->thrown = std::current_exception();
    }
    fiber::SetLocal(nullptr);
    --busy_;
    // The waiter may leave, and its job with it, as soon as it is woken.
    job->done.Notify();
    lock.Lock();
  }
}

namespace {

// A pool and its sizes, made on its first use.
struct Slot {
  Sizes sizes;
  std::once_flag made;
  std::optional<Pool> pool;
};

Slot& slotOf(Bulkhead bulkhead) {
  static std::array<Slot, kBulkheads.size()> slots;
  return slots[static_cast<size_t>(bulkhead)];
}

}  // namespace

std::string_view Name(Bulkhead bulkhead) {
  switch (bulkhead) {
    case Bulkhead::Passwords: return "passwords";
    case Bulkhead::Google: return "google";
    case Bulkhead::Translation: return "translation";
  }
  return "unknown";
}

void Configure(Bulkhead bulkhead, Sizes sizes) {
  if (sizes.queueLimit == 0) sizes.queueLimit = kDefaultQueue;
  slotOf(bulkhead).sizes = sizes;
}

Pool& Workers(Bulkhead bulkhead) {
  Slot& slot = slotOf(bulkhead);
  std::call_once(slot.made, [&] { slot.pool.emplace(slot.sizes.workers, slot.sizes.queueLimit); });
  return *slot.pool;
}

}  // namespace korvo::blocking
