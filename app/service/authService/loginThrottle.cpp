#include "service/authService/loginThrottle.hpp"

#include "utils/text/text.hpp"

namespace korvo::authService {

LoginThrottle::LoginThrottle(std::int64_t limit, std::chrono::nanoseconds window, std::size_t capacity)
    : limit_(limit > 0 ? limit : 0), window_(window), capacity_(capacity > 0 ? capacity : 1) {}

void LoginThrottle::expire(Entry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && entry.failures.front() + window_ <= now) entry.failures.pop_front();
}

std::optional<std::chrono::seconds> LoginThrottle::RetryAfter(std::string_view email, Clock::time_point now) {
  if (limit_ == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(text::ToLowerASCII(email));
  if (it == entries_.end()) return std::nullopt;
  expire(it->second, now);
  if (static_cast<std::int64_t>(it->second.failures.size()) < limit_) return std::nullopt;
  auto wait = it->second.failures.front() + window_ - now;
  // Whole seconds, rounded up, so a client that waits that long gets through.
  return std::chrono::ceil<std::chrono::seconds>(wait);
}

void LoginThrottle::Failed(std::string_view email, Clock::time_point now) {
  if (limit_ == 0) return;
  std::string key = text::ToLowerASCII(email);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{{}, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second.age);
  }
  Entry& entry = it->second;
  expire(entry, now);
  entry.failures.push_back(now);
  if (static_cast<std::int64_t>(entry.failures.size()) > limit_) entry.failures.pop_front();
}

void LoginThrottle::Succeeded(std::string_view email) {
  if (limit_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(text::ToLowerASCII(email));
  if (it == entries_.end()) return;
  recent_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace korvo::authService
