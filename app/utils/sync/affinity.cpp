#include "utils/sync/affinity.hpp"

#ifndef NDEBUG
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "utils/log/log.hpp"

namespace korvo::sync {

// Straight to stderr: the log's writer would not flush before the abort.
void ThreadAffinity::broken(const char* what, std::thread::id owner) {
  std::ostringstream text;
  text << "thread affinity broken: " << what << " on thread " << std::this_thread::get_id() << ", but it belongs to ";
  if (owner == std::thread::id()) {
    text << "no thread yet\n";
  } else {
    text << "thread " << owner << '\n';
  }
  log::WriteAll(STDERR_FILENO, text.str());
  std::abort();
}

}  // namespace korvo::sync
#endif
