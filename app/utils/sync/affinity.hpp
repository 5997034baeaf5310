// A check that code runs on the one thread its state belongs to (an event
// loop's, a fiber's), in the builds with assertions (NDEBUG not defined):
// Bind ties it to the calling thread, Check aborts the process with a clear
// message when called on another one. In a Release build both do nothing;
// a member declared [[no_unique_address]] then takes no room.
#pragma once

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace korvo::sync {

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
