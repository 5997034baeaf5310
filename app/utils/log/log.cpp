#include "utils/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

namespace korvo::log {
namespace {

void emit(fmt::memory_buffer& out) {
  if (out.size() == 0 || out[out.size() - 1] != '\n') out.push_back('\n');
  WriteAll(STDERR_FILENO, std::string_view(out.data(), out.size()));
}

}  // namespace

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", local);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Print(std::string_view message) {
  fmt::memory_buffer out;
  out.append(Stamp());
  out.append(message);
  emit(out);
}

void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  fmt::memory_buffer out;
  out.append(Stamp());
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
