// The bytes of request bodies that all connections of a server may hold in
// memory at once. A connection takes its share when a request's head says a
// body follows, before any of the body is read: the declared length, or for a
// chunked body the largest one the server takes. It gives the share back when
// the request is done with. A body that the budget cannot hold is not read at
// all (the server answers 503), so however many clients send large bodies at
// once, what they make the process hold stays within the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace korvo::web {

class BodyBudget {
 public:
  // bytes 0: no budget, every body is taken.
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}

  // A part of the budget held until destroyed (or moved from).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();

    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A share of bytes, or nothing when the shares held already leave less.
  std::optional<Share> Take(std::size_t bytes);
  // The bytes that shares hold now.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace korvo::web
