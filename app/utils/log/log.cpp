/*
 * Builds each entry completely in memory, as text or as a JSON object, before WriteAll sends it to
 * a descriptor. The flag set by UseJSON is read anew for each entry. Print, Error and the JSON
 * form take the request id from the fiber's local slot, which RequestScope fills and later
 * restores. Both JSONLine overloads end in the one taking an object.
 */
#include "utils/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "utils/fiber/fiber.hpp"

namespace korvo::log {
namespace {

std::atomic<bool> jsonLines{false};

void emit(int fd, fmt::memory_buffer& out) {
  // The newline joins the buffer before the write, so that text and line end leave in the same
  // call; an empty buffer becomes a blank line.
  if (out.size() == 0 || out[out.size() - 1] != '\n') out.push_back('\n');
  WriteAll(fd, std::string_view(out.data(), out.size()));
}

// Text entries end with the request id, when written for a request.
void appendRequestID(fmt::memory_buffer& out) {
  if (std::string_view id = CurrentRequestID(); !id.empty()) {
    out.append(std::string_view(" request_id="));
    out.append(id);
  }
}

// The local time in RFC 3339 with milliseconds: 2006-01-02T15:04:05.000+01:00.
std::string rfc3339Millis() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff counts seconds east of UTC, so 19800 becomes 330 minutes and prints as +05:30; the
  // sign is printed apart, hence the absolute values.
  long offset = local.tm_gmtoff / 60;
  std::string zone =
      offset == 0 ? "Z"
                  : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}{}", local, millis, zone);
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Info: break;
  }
  return "info";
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
    // write may take only part: if 4 of 10 bytes go out, the loop goes on with the other 6. On an
    // error the rest is dropped and the caller is not told.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void UseJSON(bool on) { jsonLines = on; }

bool JSON() { return jsonLines.load(std::memory_order_relaxed); }

std::string JSONLine(std::string_view level, std::string_view message, std::initializer_list<Attr> attrs) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& [key, value] : attrs) fields[std::string(key)] = value;
  return JSONLine(level, message, std::move(fields));
}

std::string JSONLine(std::string_view level, std::string_view message, nlohmann::ordered_json attrs) {
  nlohmann::ordered_json entry = {{"time", rfc3339Millis()}, {"level", level}, {"message", message}};
  if (std::string_view id = CurrentRequestID(); !id.empty()) entry["request_id"] = id;
  // An attribute named like an earlier field, such as "level", replaces its value in place instead
  // of adding a second key.
  for (auto& [key, value] : attrs.items()) entry[key] = std::move(value);
  // Invalid UTF-8 is replaced, where the default handler would throw; newlines inside strings are
  // escaped, which keeps the entry on one line.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

void WriteJSON(int fd, std::string_view level, std::string_view message, std::initializer_list<Attr> attrs) {
  WriteAll(fd, JSONLine(level, message, attrs));
}

// Only the pointer is stored, and the previous one is kept so that nested scopes restore the outer
// id.
RequestScope::RequestScope(const std::string& requestID) : outer_(fiber::Local()) { fiber::SetLocal(&requestID); }

RequestScope::~RequestScope() { fiber::SetLocal(outer_); }

std::string_view CurrentRequestID() {
  // The cast relies on the slot holding nothing but null or a std::string pointer.
  const auto* id = static_cast<const std::string*>(fiber::Local());
  return id ? std::string_view(*id) : std::string_view();
}

void Diagnostic(std::string_view text, Level level) {
  if (JSON()) return WriteJSON(STDOUT_FILENO, levelName(level), text, {});
  WriteAll(STDOUT_FILENO, std::string(text) + "\n");
}

void Print(std::string_view message, Level level) {
  if (JSON()) return WriteJSON(STDERR_FILENO, levelName(level), message, {});
  fmt::memory_buffer out;
  out.append(Stamp());
  out.append(message);
  appendRequestID(out);
  emit(STDERR_FILENO, out);
}

void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  if (JSON()) return WriteJSON(STDERR_FILENO, "error", message, attrs);
  fmt::memory_buffer out;
  out.append(Stamp());
  fmt::format_to(std::back_inserter(out), "ERROR {}", message);
  for (const auto& [key, value] : attrs) {
    // Blank or empty values are quoted and escaped, so "a b" prints as key="a b" and a newline as
    // \n.
    bool quote = value.find_first_of(" \t\n") != std::string_view::npos || value.empty();
    if (quote) {
      fmt::format_to(std::back_inserter(out), " {}={:?}", key, value);
    } else {
      fmt::format_to(std::back_inserter(out), " {}={}", key, value);
    }
  }
  appendRequestID(out);
  emit(STDERR_FILENO, out);
}

}  // namespace korvo::log
