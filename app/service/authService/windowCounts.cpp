/*
 * Counts events per key in a sliding window and tells a caller when a key has used up its limit.
 * Begin marks an event as under way; End turns it into a timestamp, discards it or clears the
 * key's timestamps. Each key stands once in entries_ and once in recent_, and both must change
 * together. Begin does not test the limit, so a caller that enforces it asks Wait first.
 */
#include "service/authService/windowCounts.hpp"

namespace korvo::authService {
namespace {

// How many of the least recently touched keys one insertion looks at.
constexpr int kRoomScan = 8;

}  // namespace

// Clamped before the cast, since a negative capacity would turn into a huge unsigned one.
WindowCounts::WindowCounts(std::int64_t limit, std::chrono::nanoseconds window, std::int64_t capacity)
    : limit_(limit > 0 ? limit : 0),
      window_(window),
      capacity_(static_cast<std::size_t>(capacity > 1 ? capacity : 1)) {}

// Leaves recent_ alone, so merely asking about a key does not keep it in the table.
WindowCounts::Entry* WindowCounts::find(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  while (!entry.events.empty() && entry.events.front() + window_ <= now) entry.events.pop_front();
  return &entry;
}

bool WindowCounts::full(const Entry& entry) const {
  return static_cast<std::int64_t>(entry.events.size()) + entry.underWay >= limit_;
}

void WindowCounts::drop(std::unordered_map<std::string, Entry>::iterator it) {
  // The list node goes first, while the entry still holds the iterator to it.
  recent_.erase(it->second.age);
  entries_.erase(it);
}

bool WindowCounts::makeRoom(Clock::time_point now) {
  for (int i = 0; i < kRoomScan && !recent_.empty(); ++i) {
    Entry& oldest = *find(recent_.back(), now);
    if (!full(oldest) && oldest.underWay == 0) {
      drop(entries_.find(recent_.back()));
      return true;
    }
    // Kept: looked at again only after the others.
    recent_.splice(recent_.begin(), recent_, oldest.age);
  }
  return false;
}

std::optional<std::chrono::seconds> WindowCounts::Wait(const std::string& key, Clock::time_point now) {
  if (limit_ == 0) return std::nullopt;
  Entry* entry = find(key, now);
  if (!entry || !full(*entry)) return std::nullopt;
  // Events under way fill the rest, and when they will end is unknown.
  if (static_cast<std::int64_t>(entry->events.size()) < limit_) return kBusyWait;
  // Rounded up, so a client that waits that long gets through.
  return std::chrono::ceil<std::chrono::seconds>(entry->events.front() + window_ - now);
}

std::int64_t WindowCounts::Held(const std::string& key, Clock::time_point now) {
  Entry* entry = find(key, now);
  return entry ? static_cast<std::int64_t>(entry->events.size()) + entry->underWay : 0;
}

bool WindowCounts::Begin(const std::string& key, Clock::time_point now) {
  if (limit_ == 0) return false;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made before the new key is listed, so the scan cannot pick that key.
    if (entries_.size() >= capacity_ && !makeRoom(now)) return false;
    recent_.push_front(key);
    it = entries_.emplace(key, Entry{{}, 0, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second.age);
  }
  ++it->second.underWay;
  return true;
}

void WindowCounts::End(const std::string& key, Ending ending, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& entry = *find(key, now);
  if (entry.underWay > 0) --entry.underWay;
  if (ending == Ending::Cleared) entry.events.clear();
  if (ending == Ending::Counted) {
    entry.events.push_back(now);
    // With a limit of 3 and events at 1, 2 and 3, one at 4 leaves 2, 3 and 4.
    if (static_cast<std::int64_t>(entry.events.size()) > limit_) entry.events.pop_front();
  }
  if (entry.events.empty() && entry.underWay == 0) drop(it);
}

bool WindowCounts::Add(const std::string& key, Clock::time_point now) {
  if (!Begin(key, now)) return false;
  End(key, Ending::Counted, now);
  return true;
}

}  // namespace korvo::authService
