// The loopback ports the tests listen on. KORVO_TEST_PORTS=first-last keeps
// every one of them within that range, so that two checkouts, or a CI run
// beside a benchmark, each given a range of its own, never take each
// other's ports; unset, the kernel picks them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvo::test {

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Binds a new socket to 127.0.0.1:port as the tests' listeners do (port 0:
// the kernel picks one); the port it got, or nothing when it was taken.
inline std::optional<std::uint16_t> BindablePort(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in addr = LoopbackAddress(port);
  socklen_t len = sizeof addr;
  bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? std::optional<std::uint16_t>(ntohs(addr.sin_port)) : std::nullopt;
}

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// KORVO_TEST_PORTS's value: nothing when unset, an error text when it is
// not of the form first-last with 1 <= first <= last <= 65535.
inline std::expected<std::optional<PortRange>, std::string> ParsePortRange(const char* text) {
  if (!text) return std::nullopt;
  std::string_view value(text);
  auto number = [](std::string_view digits) -> std::optional<std::uint16_t> {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0 || n > 65535) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
  };
  size_t dash = value.find('-');
  auto first = dash == std::string_view::npos ? std::nullopt : number(value.substr(0, dash));
  auto last = dash == std::string_view::npos ? std::nullopt : number(value.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return std::unexpected("KORVO_TEST_PORTS=\"" + std::string(value) +
                           "\": wanted first-last, two ports from 1 to 65535 with first <= last");
  }
  return PortRange{*first, *last};
}

// Hands out ports that were free a moment ago, each at most once: from the
// range when there is one, else as the kernel picks. Processes that share a
// range start at different places in it (by process id), so that tests run
// side by side seldom try the same port first.
class PortSource {
 public:
  explicit PortSource(std::optional<PortRange> range, unsigned start = static_cast<unsigned>(::getpid()))
      : range_(range), start_(start) {}

  std::expected<std::uint16_t, std::string> Next() {
    std::lock_guard lock(mu_);
    if (!range_) return fromKernel();
    const unsigned size = range_->last - range_->first + 1u;
    for (unsigned i = 0; i < size; ++i) {
      auto port = static_cast<std::uint16_t>(range_->first + (start_ + i) % size);
      if (!handedOut_.contains(port) && BindablePort(port)) {
        handedOut_.insert(port);
        return port;
      }
    }
    return std::unexpected("KORVO_TEST_PORTS=" + std::to_string(range_->first) + "-" + std::to_string(range_->last) +
                           ": every port of the range has been handed out or is in use");
  }

 private:
  // The kernel may pick a closed port again at once, so two calls made
  // before either port is taken could get the same one.
  std::expected<std::uint16_t, std::string> fromKernel() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto port = BindablePort(0);
      if (port && handedOut_.insert(*port).second) return *port;
    }
    return std::unexpected("no free loopback port");
  }

  std::optional<PortRange> range_;
  unsigned start_;
  std::mutex mu_;
  std::set<std::uint16_t> handedOut_;
};

// The process's ports, as KORVO_TEST_PORTS asks; nothing (and a failure of
// the test) when its value is malformed.
inline PortSource* Ports() {
  static std::expected<std::optional<PortRange>, std::string> range = ParsePortRange(std::getenv("KORVO_TEST_PORTS"));
  static PortSource source(range.value_or(std::nullopt));
  if (!range) {
    ADD_FAILURE() << range.error();
    return nullptr;
  }
  return &source;
}

// A loopback port that was free a moment ago, never one handed out before
// in this process; 0, and a failure of the test, when there is none.
inline std::uint16_t FreePort() {
  PortSource* ports = Ports();
  if (!ports) return 0;
  auto port = ports->Next();
  if (!port) ADD_FAILURE() << port.error();
  return port.value_or(0);
}

// The port for a listener of the test's own: 0 without a range, so that the
// kernel picks one as it binds and no other process can take it between;
// else a port of the range.
inline std::uint16_t ListenPort() { return std::getenv("KORVO_TEST_PORTS") ? FreePort() : 0; }

}  // namespace korvo::test
