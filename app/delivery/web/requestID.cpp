#include "delivery/web/requestID.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

namespace korvo::web {
namespace {

// Ids need to be unique, not secret: a per-thread generator seeded from the
// system's secure source costs nothing per request.
std::string newRequestID() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device seed;
    return std::mt19937_64((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = engine();
  std::string id(16, '0');
  for (size_t i = 0; i < id.size(); ++i) id[i] = kHex[(bits >> (4 * i)) & 0xF];
  return id;
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-';
  });
}

std::string RequestIDFor(std::string_view incoming) {
  return ValidRequestID(incoming) ? std::string(incoming) : newRequestID();
}

}  // namespace korvo::web
