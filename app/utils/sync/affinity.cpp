/*
 * Reports a broken thread check on stderr and aborts the process. The inline checks in the header
 * do the comparing and call in here only on a violation, so neither function returns.
 */
#include "utils/sync/affinity.hpp"

#ifndef NDEBUG
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "utils/log/log.hpp"

namespace korvo::sync {

namespace {

// Straight to stderr: the log's writer would not flush before the abort.
[[noreturn]] void abortWith(const std::string& text) {
  log::WriteAll(STDERR_FILENO, text);
  std::abort();
}

}  // namespace

void HeldAcross(const char* what) {
  std::ostringstream text;
  text << "thread contract broken: " << what << " on thread " << std::this_thread::get_id() << " while it holds "
       << detail::held << " mutex(es)\n";
  abortWith(text.str());
}

void ThreadAffinity::broken(const char* what, std::thread::id owner) {
  std::ostringstream text;
  text << "thread affinity broken: " << what << " on thread " << std::this_thread::get_id() << ", but it belongs to ";
  // A default id belongs to no running thread, so a Check made before Bind ends here.
  if (owner == std::thread::id()) {
    text << "no thread yet\n";
  } else {
    text << "thread " << owner << '\n';
  }
  abortWith(text.str());
}

}  // namespace korvo::sync
#endif
