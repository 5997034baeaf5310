// The JSON envelope of list-style replies: {"message", "items", "count"},
// each member left out when not given. Items and count are written whenever
// present, even as an empty list or 0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "utils/exchange/exchange.hpp"

namespace korvo::response {

template <typename T>
struct Response {
  std::string Message;
  std::optional<T> Items;
  std::optional<std::int64_t> Count;
};

// Writes the envelope around items already in JSON form.
nlohmann::ordered_json Envelope(const std::string& message, std::optional<nlohmann::ordered_json> items,
                                std::optional<std::int64_t> count);

template <typename T>
void to_json(nlohmann::ordered_json& j, const Response<T>& r) {
  std::optional<nlohmann::ordered_json> items;
  if (r.Items) items = nlohmann::ordered_json(*r.Items);
  j = Envelope(r.Message, std::move(items), r.Count);
}

// Sets the reply status on the request and returns the envelope; the caller
// sends it as JSON.
template <typename T>
Response<T> Make(exchange::Exchange& c, exchange::http::status status, std::optional<T> items,
                 std::optional<std::int64_t> count, std::string message) {
  c.SetStatus(status);
  return Response<T>{std::move(message), std::move(items), count};
}

// A present value, for Items and Count (GetNil of 0 is a count sent as 0).
template <typename T>
std::optional<T> GetNil(T value) {
  return std::optional<T>(std::move(value));
}

}  // namespace korvo::response
