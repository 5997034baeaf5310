#include "service/authService/loginThrottle.hpp"

#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

// The longest an address of the 255-character column can be in UTF-8; a
// longer text is no account's, and only this much of it is kept as its key.
constexpr std::size_t kMaxKeyBytes = 1020;
// How many of the least recently touched addresses one insertion looks at.
constexpr int kRoomScan = 8;
// The wait of an address whose attempts under way fill its budget, or of a
// new one while the table holds only locked addresses.
constexpr std::chrono::seconds kBusyWait{1};

std::string keyOf(std::string_view email) { return text::ToLowerASCII(email.substr(0, kMaxKeyBytes)); }

}  // namespace

LoginThrottle::LoginThrottle(std::int64_t limit, std::chrono::nanoseconds window, std::int64_t capacity)
    : limit_(limit > 0 ? limit : 0),
      window_(window),
      capacity_(static_cast<std::size_t>(capacity > 0 ? capacity : kDefaultCapacity)) {}

void LoginThrottle::expire(Entry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && entry.failures.front() + window_ <= now) entry.failures.pop_front();
}

bool LoginThrottle::locked(const Entry& entry) const {
  return static_cast<std::int64_t>(entry.failures.size()) + entry.inFlight >= limit_;
}

bool LoginThrottle::makeRoom(Clock::time_point now) {
  for (int i = 0; i < kRoomScan && !recent_.empty(); ++i) {
    Entry& oldest = entries_.at(recent_.back());
    expire(oldest, now);
    if (!locked(oldest) && oldest.inFlight == 0) {
      entries_.erase(recent_.back());
      recent_.pop_back();
      return true;
    }
    // Kept: looked at again only after the others.
    recent_.splice(recent_.begin(), recent_, oldest.age);
  }
  return false;
}

std::optional<std::chrono::seconds> LoginThrottle::Begin(std::string_view email, Clock::time_point now) {
  if (limit_ == 0) return std::nullopt;
  std::string key = keyOf(email);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_ && !makeRoom(now)) return kBusyWait;
    recent_.push_front(key);
    it = entries_.emplace(std::move(key), Entry{{}, 0, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second.age);
  }
  Entry& entry = it->second;
  expire(entry, now);
  if (locked(entry)) {
    if (static_cast<std::int64_t>(entry.failures.size()) < limit_) return kBusyWait;
    // Whole seconds, rounded up, so a client that waits that long gets through.
    return std::chrono::ceil<std::chrono::seconds>(entry.failures.front() + window_ - now);
  }
  ++entry.inFlight;
  return std::nullopt;
}

void LoginThrottle::Finish(std::string_view email, Outcome outcome, Clock::time_point now) {
  if (limit_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(email));
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.inFlight > 0) --entry.inFlight;
  if (outcome == Outcome::Succeeded) entry.failures.clear();
  if (outcome == Outcome::Failed) {
    expire(entry, now);
    entry.failures.push_back(now);
    if (static_cast<std::int64_t>(entry.failures.size()) > limit_) entry.failures.pop_front();
  }
  if (entry.failures.empty() && entry.inFlight == 0) {
    recent_.erase(entry.age);
    entries_.erase(it);
  }
}

}  // namespace korvo::authService
