/*
 * Keeps one atomic count of held body bytes, which Take raises and a Share's release lowers by the
 * same amount.
 */
#include "delivery/web/bodyBudget.hpp"

#include <utility>

namespace korvo::web {

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // Gives the old bytes back first; overwriting them would leave held_ too high for good.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyBudget::Share::release() {
  if (budget_) budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<BodyBudget::Share> BodyBudget::Take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // With limit 100 and 70 held, 40 is refused since 70 > 60; testing bytes first keeps the
    // subtraction from wrapping.
    if (limit_ != 0 && (bytes > limit_ || held > limit_ - bytes)) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return Share(this, bytes);
}

}  // namespace korvo::web
