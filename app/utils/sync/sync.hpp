// Mutexes whose rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, run by the linter) knows which mutex guards a member
// (KORVO_GUARDED_BY), which functions must be called with it held (KORVO_REQUIRES) or
// without it (KORVO_EXCLUDES), and reports every access that breaks the rule.
// libstdc++'s mutexes carry no such attributes, so the state that a mutex
// guards uses these in their place. Other compilers ignore the macros; their
// prefix keeps them apart from the unprefixed ones of gRPC's Abseil headers.
//
// A predicate given to a wait runs with the mutex held, which the analysis
// cannot see through the library's template: the lambda says so itself,
// `[this]() KORVO_REQUIRES(mu_) { return ready_; }`.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define KORVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVO_THREAD_ANNOTATION(x)
#endif

#define KORVO_CAPABILITY(x) KORVO_THREAD_ANNOTATION(capability(x))
#define KORVO_SCOPED_CAPABILITY KORVO_THREAD_ANNOTATION(scoped_lockable)
#define KORVO_GUARDED_BY(x) KORVO_THREAD_ANNOTATION(guarded_by(x))
#define KORVO_REQUIRES(...) KORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KORVO_EXCLUDES(...) KORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KORVO_ACQUIRE(...) KORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KORVO_ACQUIRE_SHARED(...) KORVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KORVO_RELEASE(...) KORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace korvo::sync {

namespace detail {
// The sync mutexes the calling thread holds, counted in the builds with
// assertions for CheckNoneHeld (affinity.hpp).
#ifndef NDEBUG
inline thread_local int held = 0;
inline void Held(int change) { held += change; }
#else
inline void Held(int) {}
#endif
}  // namespace detail

// A std::mutex the analysis knows; taken through MutexLock. Unlock and
// Lock are for a function that its caller calls with the mutex held and that
// lets go of it for a while (a wait), to hold it again before it returns.
class KORVO_CAPABILITY("mutex") Mutex {
 public:
  using Native = std::mutex;

  void Unlock() KORVO_RELEASE() {
    native_.unlock();
    detail::Held(-1);
  }
  void Lock() KORVO_ACQUIRE() {
    native_.lock();
    detail::Held(1);
  }

 private:
  template <typename M>
  friend class MutexLock;
  Native native_;
};

// A std::shared_mutex the analysis knows: MutexLock takes it for writing,
// ReaderLock for reading.
class KORVO_CAPABILITY("mutex") SharedMutex {
 public:
  using Native = std::shared_mutex;

 private:
  template <typename M>
  friend class MutexLock;
  friend class ReaderLock;
  Native native_;
};

// Holds a mutex alone for its scope, or until Unlock; a wait on a condition
// variable releases it meanwhile.
template <typename M>
class KORVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) KORVO_ACQUIRE(mu) : lock_(mu.native_) { detail::Held(1); }
  ~MutexLock() KORVO_RELEASE() { detail::Held(lock_.owns_lock() ? -1 : 0); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KORVO_RELEASE() {
    lock_.unlock();
    detail::Held(-1);
  }
  void Lock() KORVO_ACQUIRE() {
    lock_.lock();
    detail::Held(1);
  }

  // cv.wait, cv.wait_for and cv.wait_until with these arguments (a
  // predicate, a stop token, a time) under this lock.
  template <typename Cv, typename... Args>
  decltype(auto) Wait(Cv& cv, Args&&... args) {
    return cv.wait(lock_, std::forward<Args>(args)...);
  }
  template <typename Cv, typename... Args>
  decltype(auto) WaitFor(Cv& cv, Args&&... args) {
    return cv.wait_for(lock_, std::forward<Args>(args)...);
  }
  template <typename Cv, typename... Args>
  decltype(auto) WaitUntil(Cv& cv, Args&&... args) {
    return cv.wait_until(lock_, std::forward<Args>(args)...);
  }

 private:
  std::unique_lock<typename M::Native> lock_;
};

// Holds a SharedMutex for reading, beside other readers, for its scope.
class KORVO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KORVO_ACQUIRE_SHARED(mu) : lock_(mu.native_) { detail::Held(1); }
  ~ReaderLock() KORVO_RELEASE() { detail::Held(-1); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<SharedMutex::Native> lock_;
};

}  // namespace korvo::sync
