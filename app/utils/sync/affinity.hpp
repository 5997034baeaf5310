// Checks of what a thread does, in the builds with assertions (NDEBUG not
// defined), which abort the process with a clear message when broken. In a
// Release build they do nothing.
//
// ThreadAffinity: code runs on the one thread its state belongs to (an event
// loop's, a fiber's). Bind ties it to the calling thread, Check aborts when
// called on another one. In a Release build a member declared
// [[no_unique_address]] takes no room.
//
// CheckNoneHeld: the calling thread holds no sync mutex (sync.hpp), as
// before a fiber's wait.
#pragma once

#include "utils/sync/sync.hpp"

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace korvo::sync {

#ifndef NDEBUG
[[noreturn]] void HeldAcross(const char* what);
inline void CheckNoneHeld(const char* what) {
  if (detail::held != 0) HeldAcross(what);
}
#else
inline void CheckNoneHeld(const char*) {}
#endif

class ThreadAffinity {
 public:
#ifndef NDEBUG
  void Bind() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  // what: the state or the operation, for the message.
  void Check(const char* what) const {
    if (std::thread::id owner = owner_.load(std::memory_order_relaxed); owner != std::this_thread::get_id()) {
      broken(what, owner);
    }
  }

 private:
  [[noreturn]] static void broken(const char* what, std::thread::id owner);

  std::atomic<std::thread::id> owner_{};
#else
  void Bind() {}
  void Check(const char*) const {}
#endif
};

}  // namespace korvo::sync
