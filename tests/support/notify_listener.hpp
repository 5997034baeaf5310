// The service manager's side of the notify protocol, for tests: a datagram
// socket at a path in a directory of the test, whose path a process under
// test gets as NOTIFY_SOCKET, and the states it received.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace korvo::support {

class NotifyListener {
 public:
  explicit NotifyListener(const std::filesystem::path& dir) : path_((dir / "notify.sock").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  ~NotifyListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Path() const { return path_; }

  // Waits until a datagram holds state as one of its lines; false after
  // timeout. Every datagram read is kept in Received.
  bool WaitFor(const std::string& state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) return false;
      received_.emplace_back(buffer, static_cast<size_t>(n));
      if (("\n" + received_.back() + "\n").find("\n" + state + "\n") != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& Received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace korvo::support
