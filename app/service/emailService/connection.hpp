// The SMTP client's transport: a TCP connection that can switch to TLS.
// TLS runs over memory BIOs, so that every byte passes through send and recv
// here: no SIGPIPE, and every wait (connect, handshake, each read and write)
// ends at the connection's deadline, which the caller sets for each step.
// It blocks its thread. Errors carry the reason alone; the caller names the
// step.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"

struct addrinfo;

namespace korvo::emailService::smtp {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that verifies the peer against the system's roots, or
// against exactly the roots of the PEM file rootCerts.
errors::Result<SslCtxPtr> TLSContext(const std::string& rootCerts);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The end of every wait from now on.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Connects to the first address of host that accepts.
  errors::Result<> Dial(const std::string& host, std::int64_t port);
  // The TLS handshake, verifying the chain and that it names host.
  errors::Result<> StartTLS(SSL_CTX* ctx, const std::string& host);
  bool Secure() const { return secure_; }
  // True when received bytes wait to be read.
  bool Buffered() const { return !in_.empty(); }
  errors::Result<> Write(std::string_view data);
  // One line, without its line end; "reply too long" once more than
  // maxBytes wait without a line end.
  errors::Result<std::string> ReadLine(std::size_t maxBytes);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  errors::Result<> wait(short events) const;
  errors::Result<> connectTo(const addrinfo& address);
  errors::Result<> sendAll(std::string_view data) const;
  errors::Result<std::size_t> receive(char* buf, std::size_t size) const;
  errors::Result<> flushTLS() const;
  template <typename Op>
  errors::Result<> tls(Op op);
  errors::Result<> readMore();

  Clock::time_point deadline_{};
  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* fromNet_ = nullptr;  // both owned by ssl_
  BIO* toNet_ = nullptr;
  bool secure_ = false;
  std::string in_;  // received, not yet read
};

}  // namespace korvo::emailService::smtp
