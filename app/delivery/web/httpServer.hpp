// The HTTP/1.1 transport: accepts IPv4 connections, spreads them over one
// event loop per core, reads requests with keep-alive, runs the handler on a
// fiber of the loop (utils/fiber: a database wait suspends it and the loop
// serves other connections meanwhile; work that blocks goes to the
// blocking-work pool, utils/blocking)
// and writes the reply back asynchronously.
//
// Limits: bodies up to 4 MiB (413), request heads up to 4096 bytes (431),
// bodies that all connections hold at once within a budget (bodyBudget.hpp;
// a body past it gets 503 with Retry-After, unread, and the connection is
// closed), connections up to a number (more are closed as they come),
// a chunk-size line or the trailers of a chunked body beyond the read
// buffer's bound 400; malformed requests, and heads whose framing is unsound
// (see framing.hpp), get 400 or 501 and the connection is closed; unknown
// methods get 501 before any step runs. Every read and write carries a deadline, so
// idle or slow clients cannot hold a connection forever; the deadlines are
// checked on the loop's coarse clock (ioLoop.hpp), so one closes its
// connection up to IoLoop::kTick after its time.
//
// A connection that the server ends after a reply ("Connection: close"), or
// while it stops, ends with a lingering close: the server writes no more, reads and drops what
// still comes for a second at most, then closes, so that what the client
// sent meanwhile does not turn the end into a reset.
//
// A client that holds its body back until told ("Expect: 100-continue") is
// sent "100 Continue" once the head is accepted, or the final answer when
// the head alone decides it. Every reply carries a Date field.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/web/bodyBudget.hpp"
#include "delivery/web/clientAddress.hpp"
#include "delivery/web/context.hpp"
#include "delivery/web/ioLoop.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::web {

struct Limits {
  size_t bodyLimit = 4 * 1024 * 1024;
  size_t headerLimit = 4096;
  // The read buffer holds at most a head, or the line of one chunk's size
  // with its extensions and the trailers, within headerLimit + this.
  size_t chunkLineLimit = 4096;
  size_t maxConnections = 262144;        // past it a new connection is closed at once
  size_t bodyBudget = 0;                 // bytes of bodies held at once (bodyBudget.hpp); 0: no budget
  std::chrono::seconds idleTimeout{75};  // waiting for, and reading, a request
  std::chrono::seconds writeTimeout{60};
  size_t loops = 0;  // event loops; 0: one per core (at least 4, at most 64)
};

class Session;

class HttpServer {
 public:
  // Fills ctx.Res() for one request; runs on a fiber of a loop.
  using RequestHandler = std::function<void(Ctx&)>;
  // Told of each request answered from its head, without the handler: a
  // method the server does not know (501) or a refusal of the parser.
  using RefusalObserver = std::function<void(http::verb method, unsigned status)>;

  // A request's client is its connection's peer, or what a trusted proxy
  // forwards (clientAddress.hpp).
  HttpServer(const Router& router, RequestHandler handler, Limits limits = {}, TrustedProxies trusted = {},
             RefusalObserver refused = {});
  ~HttpServer();

  // Binds and listens on host:port; the error text names the address.
  Result<> Listen(const std::string& host, std::uint16_t port);
  // Stops accepting and waits until every connection has ended: a request
  // under way, or one that comes meanwhile, is answered with "Connection:
  // close"; a connection that holds no whole request (none, or part of a
  // head) ends with a lingering close once it has waited a second for one.
  // Fails when that takes longer than deadline.
  Result<> Shutdown(std::chrono::milliseconds deadline);
  // The port actually bound (useful with port 0).
  std::uint16_t Port() const { return port_; }
  // Success when every event loop has run its periodic tick within the
  // last `within`; else which loop has not (a handler blocking its thread
  // holds it up).
  Result<> LoopsTurning(std::chrono::milliseconds within) const;
  // Connections open now, and accepted since the start.
  size_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t AcceptedConnections() const { return accepted_.load(std::memory_order_relaxed); }

 private:
  friend class Session;
  struct LoopSessions;
  void accept();
  void add(Session& s);
  void remove();
  void sweep(size_t loop);
  void tellRefused(http::verb method, unsigned status) const {
    if (refused_) refused_(method, status);
  }

  const Router& router_;
  RequestHandler handler_;
  RefusalObserver refused_;
  Limits limits_;
  TrustedProxies trusted_;

  // Declared before the loops: a loop that is destroyed destroys the
  // sessions it still holds, and they leave these.
  std::atomic<size_t> open_{0};
  sync::Mutex mu_;  // only for drained_
  std::condition_variable drained_;
  std::vector<std::unique_ptr<LoopSessions>> sessions_;  // each touched only in its loop's thread
  BodyBudget bodies_;

  std::vector<std::unique_ptr<IoLoop>> loops_;
  size_t nextLoop_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryAccept_;  // in the acceptor's loop
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::uint16_t port_ = 0;
};

}  // namespace korvo::web
