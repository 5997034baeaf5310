// What the layers below the web layer see of a request in progress: the
// language chosen for it, and its reply. The web layer's request context
// implements it, so the translation lookups, the reply helpers and the
// services answer a request without knowing the HTTP server.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace korvo::exchange {

namespace http = boost::beast::http;

class Exchange {
 public:
  // The request's language id; none before the language step has run or
  // when it found no language.
  virtual std::optional<std::uint64_t> LangID() const = 0;
  // Sets the reply's status, keeping its body.
  virtual void SetStatus(http::status status) = 0;
  virtual void SetHeader(http::field name, std::string_view value) = 0;
  // Replies with a JSON body (content type application/json; charset=utf-8).
  virtual void JSON(http::status status, const nlohmann::ordered_json& value) = 0;

 protected:
  ~Exchange() = default;
};

}  // namespace korvo::exchange
