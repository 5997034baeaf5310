/*
 * Builds an object that keeps insertion order, so message precedes items and items precede count;
 * an empty message counts as not given.
 */
#include "utils/response/response.hpp"

namespace korvo::response {

nlohmann::ordered_json Envelope(const std::string& message, std::optional<nlohmann::ordered_json> items,
                                std::optional<std::int64_t> count) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!message.empty()) out["message"] = message;
  if (items) out["items"] = std::move(*items);
  if (count) out["count"] = *count;
  return out;
}

}  // namespace korvo::response
