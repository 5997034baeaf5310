#include "delivery/web/ioLoop.hpp"

#include <boost/asio/post.hpp>

namespace korvo::web {

// The concurrency hint 1 tells the io_context that one thread runs it: the
// loop's own posts then go to that thread's private queue, without a lock.
IoLoop::IoLoop()
    : ioc_(1), work_(boost::asio::make_work_guard(ioc_)), clock_(ioc_.get_executor()), thread_([this] {
        affinity_.Bind();
        ioc_.run();
      }) {}

IoLoop::~IoLoop() { Stop(); }

void IoLoop::EveryTick(std::function<void()> tick) {
  boost::asio::post(ioc_, [this, tick = std::move(tick)]() mutable {
    CheckThread("a loop's tick");
    bool running = static_cast<bool>(tick_);
    tick_ = std::move(tick);
    if (!running) schedule();
  });
}

void IoLoop::schedule() {
  clock_.expires_after(kTick);
  clock_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    tick_();
    schedule();
  });
}

void IoLoop::Stop() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvo::web
