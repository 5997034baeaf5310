/*
 * Carries a line-based conversation over one non-blocking socket, in plain text or through TLS. A
 * caller sets a deadline, dials, may start TLS, and then writes data and reads lines; Write and
 * readMore pick the path by secure_. In TLS mode OpenSSL touches two memory buffers only, and
 * tls() moves bytes between them and the socket until the operation is done. Socket calls that
 * would block go through wait, which holds them to the deadline. Received bytes gather in in_
 * until ReadLine takes them out.
 */
#include "service/emailService/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace korvo::emailService::smtp {
namespace {

using errors::Error;
using errors::Fail;
using errors::Result;
using Clock = Conn::Clock;

// Bytes moved per read from the socket or from TLS.
constexpr std::size_t kChunk = 16 * 1024;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The default argument is evaluated at each call, so errno must still be that of the failed call.
Error errnoError(int err = errno) { return Error(errors::SystemMessage(err)); }

bool isIPAddress(const std::string& host) {
  // Big enough for either family's address; only the parse result matters.
  in6_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Why the last TLS operation failed.
std::string tlsReason(const SSL* ssl) {
  // Asked first, because it names the exact certificate problem, where the error queue has only a
  // general one.
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  // The code is 0 when the queue is empty, which leads to the general text below.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "TLS failure";
}

}  // namespace

Result<SslCtxPtr> TLSContext(const std::string& rootCerts) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Error("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Makes the handshake itself fail when the server's chain does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int loaded = rootCerts.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                 : SSL_CTX_load_verify_locations(ctx.get(), rootCerts.c_str(), nullptr);
  if (loaded != 1) return Fail(Error("root certificates: cannot load " + rootCerts));
  return ctx;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> Conn::wait(short events) const {
  for (;;) {
    // Worked out anew each round, so interrupted polls do not extend the deadline. Rounding up
    // turns 0.4 ms left into a 1 ms poll instead of an early timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return Fail(Error("timed out"));
    pollfd ready{fd_, events, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Also reached on a socket error or hang-up; the caller's next socket call reports that.
    if (n > 0) return {};
    if (n == 0) return Fail(Error("timed out"));
    if (errno != EINTR) return Fail(errnoError());
  }
}

Result<> Conn::connectTo(const addrinfo& address) {
  fd_ = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd_ < 0) return Fail(errnoError());
  if (::connect(fd_, address.ai_addr, address.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return Fail(errnoError());
  // Writable means only that the attempt has ended; SO_ERROR below tells whether it succeeded.
  if (auto ready = wait(POLLOUT); !ready) return ready;
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return Fail(errnoError());
  if (err != 0) return Fail(errnoError(err));
  return {};
}

Result<> Conn::Dial(const std::string& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Fail(Error(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  Error last("no address");
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto connected = connectTo(*address);
    if (connected) return {};
    last = connected.error();
    // connectTo leaves its socket open on failure. It is closed here before the next attempt
    // overwrites fd_, and the -1 keeps the destructor from closing the same number again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  return Fail(last);
}

Result<> Conn::sendAll(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take less than offered: of 10000 bytes it may accept 4000, and the loop
      // goes on with the other 6000.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLOUT); !ready) return ready;
    } else if (errno != EINTR) {
      return Fail(errnoError());
    }
  }
  return {};
}

Result<std::size_t> Conn::receive(char* buf, std::size_t size) const {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(Error("connection closed"));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait(POLLIN); !ready) return Fail(ready.error());
    } else if (errno != EINTR) {
      return Fail(errnoError());
    }
  }
}

// Sends what TLS has written for the peer.
Result<> Conn::flushTLS() const {
  char buf[kChunk];
  // An empty memory BIO gives a result below 1, which ends the loop.
  for (int n; (n = BIO_read(toNet_, buf, sizeof buf)) > 0;) {
    if (auto sent = sendAll({buf, static_cast<std::size_t>(n)}); !sent) return sent;
  }
  return {};
}

// Runs a TLS operation (returning 1 on success) to its end, moving bytes
// between the memory BIOs and the socket as it asks for them.
template <typename Op>
Result<> Conn::tls(Op op) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry would be taken for a
    // failure of this operation.
    ERR_clear_error();
    int result = op();
    // Sent before the result is judged: the peer must get our handshake message before it can
    // answer, and a failed operation may have left an alert to deliver.
    if (auto sent = flushTLS(); !sent) return sent;
    if (result == 1) return {};
    int err = SSL_get_error(ssl_.get(), result);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error("connection closed"));
    if (err != SSL_ERROR_WANT_READ) return Fail(Error(tlsReason(ssl_.get())));
    char buf[kChunk];
    auto got = receive(buf, sizeof buf);
    if (!got) return Fail(got.error());
    // The operation now runs again with these bytes. In a handshake, the first round sends the
    // client's greeting and wants input, and later rounds consume the server's reply.
    BIO_write(fromNet_, buf, static_cast<int>(*got));
  }
}

Result<> Conn::StartTLS(SSL_CTX* ctx, const std::string& host) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return Fail(Error("cannot start TLS"));
  fromNet_ = BIO_new(BIO_s_mem());
  toNet_ = BIO_new(BIO_s_mem());
  // Hands both BIOs to ssl_ before the null check, so that if just one was made it is still freed.
  SSL_set_bio(ssl_.get(), fromNet_, toNet_);
  if (fromNet_ == nullptr || toNet_ == nullptr) return Fail(Error("cannot start TLS"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  // An address is matched against the certificate's IP entries. A name is matched as a host name
  // and also sent to the server as SNI, which does not allow address literals.
  bool named = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                       SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
  if (!named) return Fail(Error("cannot verify a certificate for " + host));
  SSL_set_connect_state(ssl_.get());
  if (auto done = tls([this] { return SSL_do_handshake(ssl_.get()); }); !done) return done;
  // Set only after a verified handshake; from here on Write and readMore go through TLS.
  secure_ = true;
  return {};
}

Result<> Conn::Write(std::string_view data) {
  if (!secure_) return sendAll(data);
  std::size_t written = 0;
  // Retries pass the same buffer, as OpenSSL requires. Success means all of data was taken, so
  // written needs no check.
  return tls([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written); });
}

Result<> Conn::readMore() {
  char buf[kChunk];
  std::size_t got = 0;
  if (secure_) {
    if (auto read = tls([&] { return SSL_read_ex(ssl_.get(), buf, sizeof buf, &got); }); !read) return read;
  } else {
    auto read = receive(buf, sizeof buf);
    if (!read) return Fail(read.error());
    got = *read;
  }
  in_.append(buf, got);
  return {};
}

Result<std::string> Conn::ReadLine(std::size_t maxBytes) {
  std::size_t end;
  while ((end = in_.find('\n')) == std::string::npos) {
    // Tested before each read, so one read can exceed maxBytes by at most a chunk of 16384 bytes.
    if (in_.size() > maxBytes) return Fail(Error("reply too long"));
    if (auto more = readMore(); !more) return Fail(more.error());
  }
  std::string line = in_.substr(0, end);
  // Bytes after the line end stay in in_, so a reply of several lines received at once is handed
  // out by later calls without touching the socket.
  in_.erase(0, end + 1);
  // Both "250 OK\r\n" and "250 OK\n" give "250 OK".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvo::emailService::smtp
