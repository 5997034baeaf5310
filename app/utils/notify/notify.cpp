/*
 * Sends state lines to the service manager and reads its watchdog settings, both driven by
 * environment variables. Send opens a datagram socket for a single message and closes it again, so
 * no connection is kept between calls. Tell wraps it for callers that can only log a failure.
 */
#include "utils/notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/log/log.hpp"

namespace korvo::notify {
namespace {

// Accepts only a whole positive decimal number: "0", "30s" and an unset variable all give nullopt.
std::optional<long long> number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

errors::Error systemError(std::string_view what) {
  return errors::Error(std::string(what) + ": " + errors::SystemMessage(errno));
}

}  // namespace

bool Listening() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && *name != '\0';
}

errors::Result<> Send(std::string_view state) {
  if (!Listening()) return {};
  const std::string_view path(std::getenv("NOTIFY_SOCKET"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the terminating zero of a
  // file path.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(address.sun_path)) {
    return errors::Fail(errors::Error("NOTIFY_SOCKET: not a socket path: " + std::string(path)));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The length covers exactly the name, because in an abstract address trailing zero bytes would
  // count as part of it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(systemError("notify socket"));
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  errors::Result<> outcome;
  // Built before the close, which could overwrite errno.
  if (sent < 0) outcome = errors::Fail(systemError("notify " + std::string(path)));
  ::close(fd);
  return outcome;
}

void Tell(std::string_view state) {
  if (auto sent = Send(state); !sent) {
    log::Error("the service manager was not told " + std::string(state), {{"error", sent.error().Message()}});
  }
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const auto usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec) return std::nullopt;
  // A WATCHDOG_PID that is set but not a valid number matches no process, so it also gives
  // nullopt.
  if (std::getenv("WATCHDOG_PID") != nullptr && number(std::getenv("WATCHDOG_PID")) != ::getpid()) return std::nullopt;
  return std::chrono::microseconds(*usec);
}

}  // namespace korvo::notify
