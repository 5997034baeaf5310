// Sockets of the tests' own on 127.0.0.1: a listener to accept from, and a
// peer that takes connections and never says a word.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ports.hpp"

namespace korvo::test {

// A socket listening on 127.0.0.1:port, or on a free port when port is 0;
// by default on a port as ListenPort gives.
class Listener {
 public:
  explicit Listener(std::uint16_t port = ListenPort()) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = LoopbackAddress(port);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  // The next connection; -1 when none comes within timeout.
  int Accept(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Stops listening: the port refuses connections from then on.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A server on 127.0.0.1 (on port, or a free one) that accepts connections
// and never says a word: a peer that hangs every client until Close resets
// the connections it holds.
class SilentServer {
 public:
  explicit SilentServer(std::uint16_t port = ListenPort()) : listener_(port) {
    thread_ = std::thread([this] {
      while (!done_) {
        int client = listener_.Accept(std::chrono::milliseconds(50));
        std::lock_guard lock(mu_);
        if (client >= 0) clients_.push_back(client);
      }
    });
  }
  ~SilentServer() { Close(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  // Connections accepted so far.
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  void Close() {
    if (done_.exchange(true)) return;
    thread_.join();
    for (int client : clients_) ::close(client);
    listener_.Close();
  }

 private:
  Listener listener_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace korvo::test
