// Marking waits that block a thread on a peer (mail server, Google, the
// database off a fiber) or on a long computation.
//
// Request handlers run on the HTTP server's event-loop threads. Code that
// blocks its thread on something outside the process holds a Scope for the
// wait; the loop running on the current thread is told, so that it can hand
// its other connections to a spare thread meanwhile. On a thread without a
// loop a Scope does nothing. A wait that suspends a fiber instead (see
// utils/fiber) must hold none: its thread is free meanwhile, and the loop
// would count it as blocked.
#pragma once

namespace korvo::blocking {

// Implemented by an event loop for the threads that run it.
class Hooks {
 public:
  virtual void EnterBlocking() = 0;
  virtual void LeaveBlocking() = 0;

 protected:
  ~Hooks() = default;
};

// Installs the hooks of the calling thread (nullptr removes them).
void SetThreadHooks(Hooks* hooks);

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Hooks* hooks_;
};

}  // namespace korvo::blocking
