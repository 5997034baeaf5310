#include "delivery/web/httpServer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "delivery/web/framing.hpp"
#include "delivery/web/json.hpp"
#include "delivery/web/router.hpp"
#include "utils/fiber/fiber.hpp"
#include "utils/timefmt/timefmt.hpp"

namespace korvo::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// Each loop is an io_context that one thread runs, so a connection's
// handlers never run at once without a strand, and its executor is the
// loop's own: concrete, where a type-erased one would be copied with a
// reference count on every operation.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;

namespace {

// One loop per core, at least four, at most 64. Database waits suspend
// fibers and leave the loop's thread to its other connections, so more loops
// than cores would only add thread wake-ups: a loop that serves several busy
// connections finds more of them ready at each wake-up.
std::vector<std::unique_ptr<IoLoop>> makeLoops(size_t count) {
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 4u, 64u);
  std::vector<std::unique_ptr<IoLoop>> loops(count);
  for (auto& loop : loops) loop = std::make_unique<IoLoop>();
  return loops;
}

// While the server stops, a connection that holds no whole request is ended
// once it has waited kQuiet for one: a proxy that used it just before is
// likely to send on it again at once (and is then answered, with
// "Connection: close"), one that has left it alone that long is not.
constexpr auto kQuiet = std::chrono::seconds(1);
// How long a lingering close reads and drops what the peer still sends.
constexpr auto kLinger = std::chrono::seconds(1);

// The most a read of a request line takes at once.
constexpr size_t kReadSize = 65536;

// How long the acceptor waits before it tries again after a failed accept.
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// The interim reply that asks a client to send the body it holds back.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date field of replies: written anew by each loop thread once a second.
std::string_view httpDate() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    text = timefmt::HTTPDate(std::chrono::system_clock::from_time_t(now));
    shown = now;
  }
  return text;
}

// Whether a request asks for "100 Continue" before it sends its body; an
// HTTP/1.0 client cannot, so its expectation is ignored.
bool expectsContinue(const Request& head) {
  return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
}

// How a loop lists its sessions; a session leaves the list when destroyed.
using SessionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

}  // namespace

// One connection: the read-handle-write loop of its requests, in one event
// loop, which lists it (so that the loop's clock checks its deadline) from
// Start on. Each step of the loop is given the session's one owning pointer
// and hands it on to the operation it starts, so the steps of a request cost
// no reference count; a step that starts none ends the session.
class Session : public std::enable_shared_from_this<Session>, public SessionHook {
 public:
  using Ptr = std::shared_ptr<Session>;

  Session(HttpServer& server, Socket socket, size_t loop)
      : server_(server),
        socket_(std::move(socket)),
        loop_(loop),
        buffer_(server.limits_.headerLimit + server.limits_.chunkLineLimit) {
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ = remote.address();
      clientIP_ = peer_.to_string();
    }
  }
  ~Session() { server_.remove(); }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()]() mutable {
      Session& s = *self;
      s.server_.add(s);
      s.read(std::move(self));
    });
  }

  // While the server stops: ends the connection when it holds no whole
  // request (none begun, or part of a head) and has waited kQuiet for one,
  // with nothing more arrived that its read has yet to take. The read's
  // completion then ends it with a lingering close.
  void EndIfIdle(Clock::time_point now) {
    if (!reading_ || ending_ || now - waitingSince_ < kQuiet || dataArrived()) return;
    ending_ = true;
    beast::error_code ec;
    socket_.cancel(ec);
  }

  // On the loop's clock: a read or write still under way at its deadline
  // ends, as the connection is closed.
  void CloseIfLate(Clock::time_point now) {
    if (deadline_ <= now) close();
  }

  size_t Loop() const { return loop_; }

 private:
  // The deadline of the reads or writes that follow, until the next one.
  void expiresAfter(std::chrono::seconds timeout) { deadline_ = Clock::now() + timeout; }

  // The completion of a read, which hands self on to step.
  static auto then(Ptr self, void (Session::*step)(Ptr, beast::error_code)) {
    return [self = std::move(self), step](beast::error_code ec, size_t) mutable {
      Session& s = *self;
      (s.*step)(std::move(self), ec);
    };
  }

  // Reads the head of the next request, then its body. While the server
  // stops, EndIfIdle ends the connection if no request comes.
  void read(Ptr self) {
    parser_.emplace();
    parser_->body_limit(server_.limits_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.headerLimit));
    expiresAfter(server_.limits_.idleTimeout);
    waitingSince_ = Clock::now();
    reading_ = true;
    readRequestLine(std::move(self));
  }

  // Reads until the request line is whole, then hands the head to the
  // parser. The empty lines before it are dropped; a line that does not fit
  // within the head's limit is a target too long (414).
  void readRequestLine(Ptr self) {
    auto start = ReadyRequestLine({static_cast<char*>(buffer_.data().data()), buffer_.size()});
    buffer_.consume(start.skip);
    if (start.length >= server_.limits_.headerLimit) {
      reading_ = false;
      return refuse(std::move(self), http::status::uri_too_long, http::obsolete_reason(http::status::uri_too_long));
    }
    if (start.whole) {
      return http::async_read_header(socket_, buffer_, *parser_, then(std::move(self), &Session::onHeader));
    }
    // EndIfIdle cancelled the last read as it completed: no whole request came.
    if (ending_) return onHeader(std::move(self), net::error::operation_aborted);
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = std::move(self)](beast::error_code ec, size_t read) mutable {
                              Session& s = *self;
                              s.buffer_.commit(read);
                              // A request that came after EndIfIdle looked and before its
                              // cancel landed is read and answered, not dropped unseen.
                              if (ec == net::error::operation_aborted && s.ending_ && s.dataArrived()) {
                                s.ending_ = false;
                                return s.readRequestLine(std::move(self));
                              }
                              if (ec) return s.onHeader(std::move(self), ec);
                              s.readRequestLine(std::move(self));
                            });
  }

  // An unknown method is answered from its head alone (501). A client that
  // waits for "100 Continue" gets it when its body is wanted; when the head
  // alone decides the answer (no route for the method and path, so that a
  // step or a refusal answers), that answer comes at once instead.
  // A declared length over the limit was refused with the head already.
  void onHeader(Ptr self, beast::error_code ec) {
    reading_ = false;
    // A head that came whole before EndIfIdle cancelled its read is answered.
    if (std::exchange(ending_, false) && ec == net::error::operation_aborted) return linger(std::move(self));
    if (failed(self, ec)) return;
    const Request& head = parser_->get();
    if (auto refusal = FramingRefusal(head, parser_->chunked())) {
      return refuse(std::move(self), *refusal, http::obsolete_reason(*refusal));
    }
    if (!KnownMethod(head.method())) return answerHead(std::move(self));
    if (!takeBodyShare()) return refuse(std::move(self), http::status::service_unavailable, "Service Unavailable");
    if (parser_->is_done() || !expectsContinue(head)) return readBody(std::move(self));
    if (!server_.router_.Routes(head.method(), NormalizeRoutePath(SplitTarget(head.target()).path))) {
      return answerHead(std::move(self));
    }
    expiresAfter(server_.limits_.writeTimeout);
    net::async_write(socket_, net::buffer(kContinue), [self = std::move(self)](beast::error_code ec, size_t) mutable {
      Session& s = *self;
      if (ec) return s.close();
      s.expiresAfter(s.server_.limits_.idleTimeout);
      s.readBody(std::move(self));
    });
  }

  // Answers the request from its head, its body unread: the connection is
  // kept only when no body follows the head, and closes otherwise.
  void answerHead(Ptr self) {
    bool keepAlive = parser_->is_done() && parser_->get().keep_alive();
    req_ = parser_->release();
    answer(std::move(self), keepAlive);
  }

  // Takes the body budget's share for the body the head announces: its
  // length, or the body limit for a chunked one. False when the budget
  // cannot hold it.
  bool takeBodyShare() {
    if (parser_->is_done()) return true;
    auto length = parser_->content_length();
    auto share = server_.bodies_.Take(length ? static_cast<size_t>(*length) : server_.limits_.bodyLimit);
    if (!share) return false;
    bodyShare_ = std::move(*share);
    return true;
  }

  void readBody(Ptr self) {
    if (parser_->is_done()) return onRead(std::move(self), {});
    http::async_read(socket_, buffer_, *parser_, then(std::move(self), &Session::onRead));
  }

  void onRead(Ptr self, beast::error_code ec) {
    if (failed(self, ec)) return;
    req_ = parser_->release();
    answer(std::move(self), req_.keep_alive());
  }

  // Answers or closes the connection after a failed read, with self; false
  // when the read succeeded, self untouched.
  bool failed(Ptr& self, beast::error_code ec) {
    if (!ec) return false;
    if (ec == http::error::body_limit) {
      refuse(std::move(self), http::status::payload_too_large, "Request Entity Too Large");
    } else if (ec == http::error::header_limit) {
      refuse(std::move(self), http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(std::move(self), http::status::bad_request, "Bad Request");
    } else {
      close();
    }
    return true;
  }

  // Answers req_: 501 for a method the server does not know, before any
  // step runs; otherwise what the handler makes of it, on a fiber of the
  // connection's loop, while the connection is watched.
  void answer(Ptr self, bool keepAlive) {
    deadline_ = Clock::time_point::max();  // the handler takes the time it needs
    if (!KnownMethod(req_.method())) {
      res_ = Response();
      res_.Set(http::status::not_implemented, "text/plain; charset=utf-8", "Not Implemented");
      server_.tellRefused(req_.method(), res_.head.result_int());
      return write(std::move(self), keepAlive);
    }
    fiber::Start(socket_.get_executor(), [self = std::move(self), keepAlive]() mutable {
      Session& s = *self;
      s.handler_ = fiber::Current();
      ++s.served_;
      // The loop's next turn comes once the handler waits, or has ended:
      // a handler that answers without waiting (most do) is not watched.
      net::post(s.socket_.get_executor(), [watched = self, request = s.served_] {
        if (watched->handler_ && watched->served_ == request) watched->watchClient();
      });
      s.handle();
      s.handler_ = nullptr;
      if (std::exchange(s.watching_, false)) {
        beast::error_code ec;
        s.socket_.cancel(ec);
      }
      s.write(std::move(self), keepAlive);
    });
  }

  // While the handler waits: a client that closes its end or resets the
  // connection has gone, so the handler's waits for a database connection
  // are given up (fiber::Interrupt). A client that sends more (the next
  // request) is not watched further.
  void watchClient() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->handler_) return;
      char byte;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->watchClient();
      if (n <= 0) fiber::Interrupt(self->handler_);
    });
  }

  void handle() {
    const TrustedProxies& trusted = server_.trusted_;
    Ctx ctx(server_.router_, req_, trusted.Empty() ? clientIP_ : ClientAddress(peer_, req_, trusted));
    server_.handler_(ctx);
    res_ = std::move(ctx.Res());
  }

  // Answers a request the parser refused, then closes the connection. A
  // refusal for want of room (503) asks the client to come back in a second.
  void refuse(Ptr self, http::status status, std::string_view text) {
    res_ = Response();
    res_.Set(status, "application/json; charset=utf-8", EncodeJSON({{"error", text}}));
    if (status == http::status::service_unavailable) res_.head.set(http::field::retry_after, "1");
    server_.tellRefused(parser_ ? parser_->get().method() : http::verb::unknown, res_.head.result_int());
    req_ = {};
    write(std::move(self), false);
  }

  void write(Ptr self, bool keepAlive) {
    keepAlive = keepAlive && !server_.stopping_;
    std::string_view body = res_.Body();
    msg_.emplace(std::move(res_.head));
    msg_->version(req_.version() ? req_.version() : 11);
    msg_->body() = http::span_body<const char>::value_type(body.data(), body.size());
    msg_->keep_alive(keepAlive);
    msg_->set(http::field::date, httpDate());
    msg_->prepare_payload();
    head_.clear();
    AppendResponseHead(head_, *msg_);
    if (req_.method() == http::verb::head) body = {};
    std::array<net::const_buffer, 2> reply{net::buffer(head_), net::buffer(body.data(), body.size())};
    expiresAfter(server_.limits_.writeTimeout);
    net::async_write(socket_, reply, [self = std::move(self), keepAlive](beast::error_code ec, size_t) mutable {
      Session& s = *self;
      s.onWrite(std::move(self), ec, keepAlive);
    });
  }

  void onWrite(Ptr self, beast::error_code ec, bool keepAlive) {
    msg_.reset();
    res_ = Response();
    req_ = {};
    bodyShare_ = {};
    if (ec) return close();
    if (!keepAlive) return linger(std::move(self));
    read(std::move(self));
  }

  // Whether bytes wait in the socket that no read has taken yet.
  bool dataArrived() {
    char byte;
    return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Ends the connection so that a request the peer sent meanwhile meets a
  // clean end of stream, not a reset: no more is written, what still comes
  // is read and dropped until the peer closes its end or kLinger has passed,
  // then the connection closes.
  void linger(Ptr self) {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_ = Clock::now() + kLinger;
    drop(std::move(self));
  }

  void drop(Ptr self) {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(buffer_.max_size()),
                            [self = std::move(self)](beast::error_code ec, size_t) mutable {
                              Session& s = *self;
                              if (ec) return s.close();
                              s.drop(std::move(self));
                            });
  }

  void close() {
    deadline_ = Clock::time_point::max();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  HttpServer& server_;
  Socket socket_;
  size_t loop_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  BodyBudget::Share bodyShare_;  // the budget held for the body of parser_ or req_
  net::ip::address peer_;
  std::string clientIP_;             // the peer's address
  bool reading_ = false;             // waiting for, or reading, a head
  Clock::time_point waitingSince_;   // when the wait for this request began
  bool ending_ = false;              // EndIfIdle cancelled the head's read
  fiber::Fiber* handler_ = nullptr;  // the fiber of the request being handled
  std::uint64_t served_ = 0;         // requests given to a handler
  bool watching_ = false;            // watchClient was called for the handler

  Request req_;
  Response res_;
  std::optional<http::response<http::span_body<const char>>> msg_;
  std::string head_;  // the text of msg_'s head, while it is written
};

// The sessions of one loop, only touched in its thread (IoLoop::CheckThread).
struct HttpServer::LoopSessions {
  boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>> list;
  // When the loop last ran its tick (read from any thread).
  std::atomic<Clock::time_point> ticked{Clock::now()};
};

HttpServer::HttpServer(const Router& router, RequestHandler handler, Limits limits, TrustedProxies trusted,
                       RefusalObserver refused)
    : router_(router),
      handler_(std::move(handler)),
      refused_(std::move(refused)),
      limits_(limits),
      trusted_(std::move(trusted)),
      bodies_(limits.bodyBudget),
      loops_(makeLoops(limits.loops)),
      acceptor_(loops_.front()->Context()),
      retryAccept_(loops_.front()->Context()) {
  for (size_t i = 0; i < loops_.size(); ++i) sessions_.push_back(std::make_unique<LoopSessions>());
  for (size_t i = 0; i < loops_.size(); ++i) loops_[i]->EveryTick([this, i] { sweep(i); });
}

HttpServer::~HttpServer() {
  for (auto& loop : loops_) loop->Stop();
}

Result<> HttpServer::Listen(const std::string& host, std::uint16_t port) {
  std::string shown = fmt::format("{}:{}", host, port);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  if (!host.empty()) {
    tcp::resolver resolver(loops_.front()->Context());
    auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec || found.empty()) {
      return errors::Fail(Error(fmt::format("listen tcp4 {}: lookup {}: {}", shown, host, ec.message())));
    }
    endpoint = found.begin()->endpoint();
  }
  auto fail = [&](std::string_view op) {
    return errors::Fail(Error(fmt::format("listen tcp4 {}: {}: {}", shown, op, ec.message())));
  };
  if (acceptor_.open(tcp::v4(), ec); ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen");
  port_ = acceptor_.local_endpoint(ec).port();

  accept();
  return {};
}

void HttpServer::accept() {
  size_t loop = nextLoop_++ % loops_.size();
  acceptor_.async_accept(loops_[loop]->Context(), [this, loop](beast::error_code ec, Socket socket) {
    if (!acceptor_.is_open()) return;
    if (!ec) {
      accepted_.fetch_add(1, std::memory_order_relaxed);
      if (open_.load(std::memory_order_relaxed) >= limits_.maxConnections) {
        socket.close(ec);
      } else {
        open_.fetch_add(1, std::memory_order_relaxed);
        std::make_shared<Session>(*this, std::move(socket), loop)->Start();
      }
    } else if (ec != net::error::operation_aborted) {
      // Out of descriptors or a similar transient failure: the connection
      // waits in the backlog while the loop serves the others, then the
      // accept is tried again.
      retryAccept_.expires_after(kAcceptRetry);
      retryAccept_.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    accept();
  });
}

void HttpServer::add(Session& s) {
  loops_[s.Loop()]->CheckThread("a loop's sessions");
  sessions_[s.Loop()]->list.push_back(s);
}

// The session itself leaves its loop's list; this counts it out, and wakes
// Shutdown when it was the last.
void HttpServer::remove() {
  if (open_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  sync::MutexLock lock(mu_);
  drained_.notify_all();
}

Result<> HttpServer::LoopsTurning(std::chrono::milliseconds within) const {
  const auto now = Clock::now();
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const auto late = now - sessions_[i]->ticked.load(std::memory_order_relaxed);
    if (late > within) {
      return errors::Fail(Error(fmt::format("event loop {} has not turned for {} ms", i,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(late).count())));
    }
  }
  return {};
}

void HttpServer::sweep(size_t loop) {
  loops_[loop]->CheckThread("a loop's sessions");
  auto now = Clock::now();
  sessions_[loop]->ticked.store(now, std::memory_order_relaxed);
  bool stopping = stopping_;
  for (Session& s : sessions_[loop]->list) {
    s.CloseIfLate(now);
    if (stopping) s.EndIfIdle(now);
  }
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  stopping_ = true;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
  // At once, and then on every tick for the sessions that still wait.
  for (size_t i = 0; i < loops_.size(); ++i) net::post(loops_[i]->Context(), [this, i] { sweep(i); });
  sync::MutexLock lock(mu_);
  if (!lock.WaitUntil(drained_, until, [&] { return OpenConnections() == 0; })) {
    return errors::Fail(Error(
        fmt::format("deadline of {} ms exceeded with {} connections still busy", deadline.count(), OpenConnections())));
  }
  lock.Unlock();
  for (auto& loop : loops_) loop->Stop();
  return {};
}

}  // namespace korvo::web
