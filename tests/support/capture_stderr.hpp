// What a piece of code writes to standard error (the loggers' stream).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace korvo::test {

// Runs fn with standard error sent to a temporary file; returns what it got.
inline std::string CaptureStderr(const std::function<void()>& fn) {
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(tmp);
  std::string out;
  for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
  std::fclose(tmp);
  return out;
}

}  // namespace korvo::test
