#include "service/emailService/smtpClient.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "utils/base64/base64.hpp"
#include "utils/text/text.hpp"

namespace korvo::emailService::smtp {

const errors::Error ErrPermanent{"refused for good"};

namespace {

using errors::Error;
using errors::Fail;
using errors::Result;
using Clock = std::chrono::steady_clock;

// The name this client gives itself in EHLO and HELO.
constexpr std::string_view kClientName = "localhost";
// The longest reply accepted, all its lines together.
constexpr std::size_t kMaxReply = 64 * 1024;
// Bytes moved per read from the socket or from TLS.
constexpr std::size_t kChunk = 16 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// A refusal that every later attempt would meet as well.
Error permanent(Error err) { return Error::Wrap("%w: " + err.Message(), ErrPermanent); }

Error errnoError(int err = errno) { return Error(std::system_category().message(err)); }

Error stepError(std::string_view step, std::string_view reason) {
  return Error(fmt::format("smtp: {}: {}", step, reason));
}

// Text from the server, fit for an error message: no control characters,
// and not too long.
std::string printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 512;
  std::string out(text.substr(0, kMaxShown));
  std::replace_if(out.begin(), out.end(), text::IsControl, '?');
  return text.size() > kMaxShown ? out + "..." : out;
}

// The text with every occurrence of secret replaced.
std::string redact(std::string text, std::string_view secret) {
  constexpr std::string_view kMark = "[redacted]";
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

bool isIPAddress(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Hosts that name this machine, where PLAIN may go without TLS.
bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Why the last TLS operation failed.
std::string tlsReason(const SSL* ssl) {
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "TLS failure";
}

// A client context that verifies the peer against the system's roots, or
// against exactly the roots of the PEM file rootCerts.
Result<SslCtxPtr> tlsContext(const std::string& rootCerts) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Error("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int loaded = rootCerts.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                 : SSL_CTX_load_verify_locations(ctx.get(), rootCerts.c_str(), nullptr);
  if (loaded != 1) return Fail(Error("root certificates: cannot load " + rootCerts));
  return ctx;
}

// "\0user\0password" in base64, the initial response of AUTH PLAIN.
std::string plainResponse(std::string_view user, std::string_view password) {
  std::string raw;
  raw.append(1, '\0').append(user).append(1, '\0').append(password);
  return base64::Encode(raw);
}

// The message as DATA sends it: CRLF line ends, a dot doubled at the start
// of a line, closed by a line holding one dot.
std::string dotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char ch = message[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  return out += ".\r\n";
}

// A TCP connection that can switch to TLS. TLS runs over memory BIOs, so
// that every byte passes through send and recv here: no SIGPIPE, and one
// deadline for every wait.
class Conn {
 public:
  explicit Conn(Clock::time_point deadline) : deadline_(deadline) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to the first address of host that accepts.
  Result<> Dial(const std::string& host, std::int64_t port);
  // The TLS handshake, verifying the chain and that it names host.
  Result<> StartTLS(SSL_CTX* ctx, const std::string& host);
  bool Secure() const { return secure_; }
  // True when received bytes wait to be read.
  bool Buffered() const { return !in_.empty(); }
  Result<> Write(std::string_view data);
  // One line, without its line end.
  Result<std::string> ReadLine();

 private:
  Result<> wait(short events) const;
  Result<> connectTo(const addrinfo& address);
  Result<> sendAll(std::string_view data) const;
  Result<std::size_t> receive(char* buf, std::size_t size) const;
  Result<> flushTLS() const;
  template <typename Op>
  Result<> tls(Op op);
  Result<> readMore();

  Clock::time_point deadline_;
  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* fromNet_ = nullptr;  // both owned by ssl_
  BIO* toNet_ = nullptr;
  bool secure_ = false;
  std::string in_;  // received, not yet read
};

Result<> Conn::wait(short events) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return Fail(Error("timed out"));
    pollfd ready{fd_, events, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  return Fail(last);
}

Result<> Conn::sendAll(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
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
    ERR_clear_error();
    int result = op();
    if (auto sent = flushTLS(); !sent) return sent;
    if (result == 1) return {};
    int err = SSL_get_error(ssl_.get(), result);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error("connection closed"));
    if (err != SSL_ERROR_WANT_READ) return Fail(Error(tlsReason(ssl_.get())));
    char buf[kChunk];
    auto got = receive(buf, sizeof buf);
    if (!got) return Fail(got.error());
    BIO_write(fromNet_, buf, static_cast<int>(*got));
  }
}

Result<> Conn::StartTLS(SSL_CTX* ctx, const std::string& host) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return Fail(Error("cannot start TLS"));
  fromNet_ = BIO_new(BIO_s_mem());
  toNet_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), fromNet_, toNet_);
  if (fromNet_ == nullptr || toNet_ == nullptr) return Fail(Error("cannot start TLS"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  bool named = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                       SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
  if (!named) return Fail(Error("cannot verify a certificate for " + host));
  SSL_set_connect_state(ssl_.get());
  if (auto done = tls([this] { return SSL_do_handshake(ssl_.get()); }); !done) return done;
  secure_ = true;
  return {};
}

Result<> Conn::Write(std::string_view data) {
  if (!secure_) return sendAll(data);
  std::size_t written = 0;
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

Result<std::string> Conn::ReadLine() {
  std::size_t end;
  while ((end = in_.find('\n')) == std::string::npos) {
    if (in_.size() > kMaxReply) return Fail(Error("reply too long"));
    if (auto more = readMore(); !more) return Fail(more.error());
  }
  std::string line = in_.substr(0, end);
  in_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// One reply: its code and the text of each of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // The code and the lines' texts, as received.
  std::string Text() const {
    std::string text = std::to_string(code);
    for (const std::string& line : lines) text.append(" ").append(line);
    return text;
  }
};

// "NNN text" ends a reply, "NNN-text" continues it; all lines share the code.
Result<Reply> readReply(Conn& conn) {
  Reply reply;
  std::size_t size = 0;
  for (;;) {
    auto line = conn.ReadLine();
    if (!line) return Fail(line.error());
    size += line->size();
    if (size > kMaxReply) return Fail(Error("reply too long"));
    const std::string& l = *line;
    bool last = l.size() == 3 || (l.size() > 3 && l[3] == ' ');
    bool digits =
        l.size() >= 3 && std::all_of(l.begin(), l.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; });
    int code = digits ? (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0') : 0;
    if (!digits || (!last && l[3] != '-') || (!reply.lines.empty() && code != reply.code)) {
      return Fail(Error("malformed reply"));
    }
    reply.code = code;
    reply.lines.push_back(l.size() > 4 ? l.substr(4) : "");
    if (last) return reply;
  }
}

// The steps of one exchange; each fails with "smtp: <step>: <reason>".
class Exchange {
 public:
  Exchange(const config::EmailConfig& cfg, Clock::time_point deadline) : cfg_(cfg), conn_(deadline) {}
  Result<> Run(std::string_view from, std::string_view to, std::string_view message);

 private:
  // Sends line (unless empty) with CRLF and reads the reply.
  Result<Reply> command(std::string_view line, std::string_view step);
  // The same, failing unless the reply's first digit is want.
  Result<> expect(std::string_view line, int want, std::string_view step);
  Result<> hello();
  Result<> startTLS();
  Result<> authenticate();
  bool offers(const char* keyword) const { return extensions_ && extensions_->contains(keyword); }

  const config::EmailConfig& cfg_;
  Conn conn_;
  // The EHLO keywords, in lower case; none after HELO.
  std::optional<std::set<std::string, std::less<>>> extensions_;
};

Result<Reply> Exchange::command(std::string_view line, std::string_view step) {
  if (!line.empty()) {
    if (auto sent = conn_.Write(std::string(line) + "\r\n"); !sent) {
      return Fail(stepError(step, sent.error().Message()));
    }
  }
  auto reply = readReply(conn_);
  if (!reply) return Fail(stepError(step, reply.error().Message()));
  return reply;
}

Result<> Exchange::expect(std::string_view line, int want, std::string_view step) {
  auto reply = command(line, step);
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != want) return Fail(stepError(step, printable(reply->Text())));
  return {};
}

Result<> Exchange::hello() {
  auto reply = command(fmt::format("EHLO {}", kClientName), "EHLO");
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 != 2) {
    extensions_.reset();
    return expect(fmt::format("HELO {}", kClientName), 2, "HELO");
  }
  extensions_.emplace();
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    std::string_view line = reply->lines[i];
    extensions_->insert(text::ToLowerASCII(line.substr(0, line.find(' '))));
  }
  return {};
}

Result<> Exchange::startTLS() {
  auto ctx = tlsContext(cfg_.RootCerts);
  if (!ctx) return Fail(stepError("STARTTLS", ctx.error().Message()));
  if (auto ok = expect("STARTTLS", 2, "STARTTLS"); !ok) return ok;
  // Bytes sent before the handshake must not pass for protected replies.
  if (conn_.Buffered()) return Fail(stepError("STARTTLS", "data after the reply"));
  if (auto secured = conn_.StartTLS(ctx->get(), cfg_.SMTPHost); !secured) {
    return Fail(stepError("TLS handshake", secured.error().Message()));
  }
  return hello();
}

Result<> Exchange::authenticate() {
  if (!offers("auth")) return Fail(Error("smtp: server doesn't support AUTH"));
  if (!conn_.Secure() && !isLoopbackName(cfg_.SMTPHost)) return Fail(stepError("AUTH", "unencrypted connection"));
  std::string response = plainResponse(cfg_.SMTPUser, cfg_.SMTPPassword);
  auto reply = command("AUTH PLAIN " + response, "AUTH");
  if (!reply) return Fail(reply.error());
  if (reply->code / 100 == 2) return {};
  // A server may echo the command in its reply.
  return Fail(stepError("AUTH", printable(redact(redact(reply->Text(), response), cfg_.SMTPPassword))));
}

Result<> Exchange::Run(std::string_view from, std::string_view to, std::string_view message) {
  if (auto dialed = conn_.Dial(cfg_.SMTPHost, cfg_.SMTPPort); !dialed) {
    return Fail(stepError(fmt::format("connect {}:{}", cfg_.SMTPHost, cfg_.SMTPPort), dialed.error().Message()));
  }
  if (auto greeted = expect("", 2, "greeting"); !greeted) return greeted;
  if (auto introduced = hello(); !introduced) return introduced;
  if (offers("starttls")) {
    if (auto secured = startTLS(); !secured) return secured;
  }
  if (extensions_) {
    if (auto authenticated = authenticate(); !authenticated) return authenticated;
  }
  // An address outside ASCII needs SMTPUTF8 (RFC 6531); without it no
  // server will take the message.
  bool international = !isASCII(from) || !isASCII(to);
  if (international && !offers("smtputf8")) {
    return Fail(permanent(stepError("MAIL FROM", "an address outside ASCII, and the server offers no SMTPUTF8")));
  }
  std::string mailFrom = fmt::format("MAIL FROM:<{}>", from);
  if (offers("8bitmime")) mailFrom += " BODY=8BITMIME";
  if (international) mailFrom += " SMTPUTF8";
  if (auto ok = expect(mailFrom, 2, "MAIL FROM"); !ok) return ok;
  auto recipient = command(fmt::format("RCPT TO:<{}>", to), "RCPT TO");
  if (!recipient) return Fail(recipient.error());
  if (recipient->code / 100 != 2) {
    Error refused = stepError("RCPT TO", printable(recipient->Text()));
    return Fail(recipient->code / 100 == 5 ? permanent(refused) : refused);
  }
  if (auto ok = expect("DATA", 3, "DATA"); !ok) return ok;
  if (auto sent = conn_.Write(dotStuffed(message)); !sent) return Fail(stepError("message", sent.error().Message()));
  if (auto ok = expect("", 2, "message"); !ok) return ok;
  return expect("QUIT", 2, "QUIT");
}

}  // namespace

bool IsOneLine(std::string_view text) { return std::none_of(text.begin(), text.end(), text::IsControl); }

Result<> SendMail(const config::EmailConfig& cfg, std::string_view from, std::string_view to, std::string_view message,
                  std::chrono::milliseconds limit) {
  if (cfg.SMTPHost.empty() || !IsOneLine(cfg.SMTPHost)) return Fail(Error("smtp: invalid server host"));
  if (cfg.SMTPPort < 1 || cfg.SMTPPort > 65535) return Fail(Error(fmt::format("smtp: invalid port {}", cfg.SMTPPort)));
  if (!IsOneLine(from) || !IsOneLine(to)) return Fail(Error("smtp: an address holds a control character"));
  Exchange exchange(cfg, Clock::now() + limit);
  return exchange.Run(from, to, message);
}

}  // namespace korvo::emailService::smtp
