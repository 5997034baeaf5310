// Holds many idle keep-alive connections open against an HTTP server, so that
// bench/run can read the server's memory while they are open.
//
//   idle_connections HOST PORT COUNT
//
// Opens COUNT connections one after the other, sends one complete
// "GET /health HTTP/1.1" on each and reads its whole reply, so every
// connection is a served keep-alive connection waiting for its next request.
// Then prints "open COUNT" and holds them until standard input reaches end of
// file (or a line arrives, or two minutes pass), closes them all and prints
// "closed". Any failure is printed to stderr and ends the run with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kHoldLimitMs = 120'000;
constexpr timeval kIoTimeout{5, 0};

struct Target {
  sockaddr_in addr{};
  std::string request;
};

bool fail(const std::string& what) {
  std::fprintf(stderr, "idle_connections: %s\n", what.c_str());
  return false;
}

std::string lastError(std::string_view op, size_t index) {
  return std::string(op) + " (connection " + std::to_string(index + 1) + "): " + std::strerror(errno);
}

// Lifts the soft descriptor limit to the hard one.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<size_t> parseSize(std::string_view text) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The Content-Length of a response head, which ends with its blank line.
std::optional<size_t> contentLength(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view name = "\r\ncontent-length:";
  size_t at = head.find(name);
  if (at == std::string::npos) return std::nullopt;
  size_t from = head.find_first_not_of(' ', at + name.size());
  size_t to = head.find("\r\n", from);
  return parseSize(std::string_view(head).substr(from, to - from));
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one whole response and checks it is a 200 answer.
bool readResponse(int fd, size_t index) {
  std::string reply;
  char chunk[4096];
  std::optional<size_t> total;
  while (!total || reply.size() < *total) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) return fail(lastError("recv", index));
    if (n == 0) return fail("connection " + std::to_string(index + 1) + " closed before its reply ended");
    reply.append(chunk, static_cast<size_t>(n));
    size_t headEnd = reply.find("\r\n\r\n");
    if (!total && headEnd != std::string::npos) {
      auto length = contentLength(reply.substr(0, headEnd + 2));
      if (!length) return fail("reply without Content-Length on connection " + std::to_string(index + 1));
      total = headEnd + 4 + *length;
    }
  }
  if (!reply.starts_with("HTTP/1.1 200 ")) {
    return fail("unexpected reply on connection " + std::to_string(index + 1) + ": " +
                reply.substr(0, reply.find('\r')));
  }
  return true;
}

// Sends the request on a fresh socket and reads its reply.
bool serve(int fd, const Target& target, size_t index) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), sizeof target.addr) != 0) {
    return fail(lastError("connect", index));
  }
  if (!sendAll(fd, target.request)) return fail(lastError("send", index));
  return readResponse(fd, index);
}

// A connection that has been served one request; -1 on failure.
int openServed(const Target& target, size_t index) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    fail(lastError("socket", index));
    return -1;
  }
  if (!serve(fd, target, index)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for end of file or a line on standard input, at most kHoldLimitMs.
void holdUntilReleased() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  ::poll(&in, 1, kHoldLimitMs);
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT COUNT\n", argv[0]);
    return 2;
  }
  auto port = parseSize(argv[2]);
  auto count = parseSize(argv[3]);
  Target target;
  target.addr.sin_family = AF_INET;
  if (!port || *port == 0 || *port > 65535 || !count || inet_pton(AF_INET, argv[1], &target.addr.sin_addr) != 1) {
    std::fprintf(stderr, "idle_connections: bad arguments (HOST must be an IPv4 address)\n");
    return 2;
  }
  target.addr.sin_port = htons(static_cast<uint16_t>(*port));
  target.request = std::string("GET /health HTTP/1.1\r\nHost: ") + argv[1] + ":" + argv[2] + "\r\n\r\n";

  raiseDescriptorLimit();
  std::vector<int> fds;
  fds.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    int fd = openServed(target, i);
    if (fd < 0) {
      closeAll(fds);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);

  holdUntilReleased();
  closeAll(fds);
  std::printf("closed\n");
  return 0;
}
