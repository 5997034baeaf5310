// A TCP relay for tests that take a server away and bring it back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ports.hpp"

namespace korvo::testrelay {

// Relays TCP connections from a loopback port to the test server, counting
// them; Stop closes the port and cuts every relayed connection, Start opens
// the same port again.
class Relay {
 public:
  Relay(std::string targetHost, int targetPort) : targetHost_(std::move(targetHost)), targetPort_(targetPort) {}
  ~Relay() { Stop(); }

  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address("127.0.0.1", port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port_ 0 the kernel picks a port at the first bind; keeping its answer here makes a
    // later Start bind that same number, so clients can reconnect to the address they already
    // have.
    port_ = ntohs(addr.sin_port);
    // Cleared before the acceptor starts: after an earlier Stop it is still true, and new relay
    // threads would leave their loop at once.
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void Stop() {
    // Lets the destructor run after an explicit Stop without joining twice.
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends the acceptor; the descriptor is
    // closed only once that thread no longer uses it.
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    for (auto& t : relays_) t.join();
    relays_.clear();
  }

  int Port() const { return port_; }
  // Runs on across Stop and Start, and includes connections whose target could not be reached.
  int Accepted() const { return accepted_; }

 private:
  static sockaddr_in address(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    return addr;
  }

  void acceptLoop() {
    while (true) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = address(targetHost_, targetPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[16384];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The 50 ms timeout bounds how long an idle relay takes to notice stopping_, and so how long
      // Stop waits in join.
      while (!stopping_ && ::poll(fds, 2, 50) >= 0) {
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // Bytes from fds[0], the client, go to fds[1], the server, and the reverse; end of
          // stream, an error or a short write on either side ends both directions.
          done = done || n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (done) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string targetHost_;
  int targetPort_;
  int port_ = test::ListenPort();
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor, joined after it
};

}  // namespace korvo::testrelay
