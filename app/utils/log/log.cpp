#include "utils/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

namespace korvo::log {
namespace {

void stamp(fmt::memory_buffer& out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::format_to(std::back_inserter(out), "{:%Y/%m/%d %H:%M:%S} ", local);
}

void emit(fmt::memory_buffer& out) {
  if (out.size() == 0 || out[out.size() - 1] != '\n') out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Print(std::string_view message) {
  fmt::memory_buffer out;
  stamp(out);
  out.append(message);
  emit(out);
}

void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  fmt::memory_buffer out;
  stamp(out);
  fmt::format_to(std::back_inserter(out), "ERROR {}", message);
  for (const auto& [key, value] : attrs) {
    bool quote = value.find_first_of(" \t\n") != std::string_view::npos || value.empty();
    if (quote) {
      fmt::format_to(std::back_inserter(out), " {}={:?}", key, value);
    } else {
      fmt::format_to(std::back_inserter(out), " {}={}", key, value);
    }
  }
  emit(out);
}

}  // namespace korvo::log
