#include "delivery/web/ioLoop.hpp"

namespace korvo::web {

IoLoop::IoLoop() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

IoLoop::~IoLoop() { Stop(); }

void IoLoop::Stop() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvo::web
