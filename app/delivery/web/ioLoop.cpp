#include "delivery/web/ioLoop.hpp"

#include <chrono>

namespace korvo::web {
namespace {
constexpr int kMaxSpares = 512;
constexpr auto kSpareRest = std::chrono::seconds(60);
constexpr auto kSpareSlice = std::chrono::milliseconds(20);
}  // namespace

IoLoop::IoLoop() : work_(boost::asio::make_work_guard(ioc_)) {
  // The primary thread counts as running from here, so the watchdog never
  // takes a loop whose thread is still starting for a stalled one.
  running_ = 1;
  primary_ = std::thread([this] {
    blocking::SetThreadHooks(this);
    ioc_.run();
    --running_;
  });
}

IoLoop::~IoLoop() { Stop(); }

void IoLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_.reset();
  ioc_.stop();
  wake_.notify_all();
  if (primary_.joinable()) primary_.join();
  std::unique_lock lock(mu_);
  gone_.wait(lock, [&] { return spares_ == 0; });
}

void IoLoop::EnterBlocking() {
  if (--running_ == 0) stalledSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

void IoLoop::LeaveBlocking() { ++running_; }

void IoLoop::HandOffIfStalled(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds patience) {
  if (running_.load() > 0) return;
  auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stalledSince_.load()));
  if (now - since < patience) return;
  // Another hand-off only if the loop is still stalled a whole patience later.
  stalledSince_ = now.time_since_epoch().count();
  handOff();
}

void IoLoop::handOff() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (parked_ > wanted_) {
    ++wanted_;
    wake_.notify_one();
  } else if (spares_ < kMaxSpares) {
    ++spares_;
    std::thread([this] { runSpare(); }).detach();
  }
}

void IoLoop::runSpare() {
  blocking::SetThreadHooks(this);
  ++running_;
  for (;;) {
    if (ioc_.stopped()) {
      --running_;
      break;
    }
    if (running_.load() > 1) {
      // Another thread runs the loop again: rest until needed.
      --running_;
      std::unique_lock lock(mu_);
      ++parked_;
      bool needed = wake_.wait_for(lock, kSpareRest, [&] { return wanted_ > 0 || stopping_; });
      --parked_;
      if (!needed || stopping_) break;
      --wanted_;
      ++running_;
      continue;
    }
    ioc_.run_one_for(kSpareSlice);
  }
  std::lock_guard lock(mu_);
  --spares_;
  gone_.notify_all();
}

}  // namespace korvo::web
