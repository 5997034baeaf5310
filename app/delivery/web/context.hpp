// The request context that every step and handler receives.
//
// A Ctx holds the parsed request, the response being built and the position
// in the route table; Next() runs the next row that applies, which is how a
// step passes the request on.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/customer.hpp"
#include "service/langsService/languageCache.hpp"
#include "utils/errors/errors.hpp"
#include "utils/exchange/exchange.hpp"
#include "view/i18n.hpp"

namespace korvo::web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using errors::Error;
using errors::Result;

class Ctx;
class Router;
using Handler = std::function<Result<>(Ctx&)>;

// The path and the query of a request target. An absolute-form target
// ("http://host/a?b", as sent to proxies and accepted by servers too) has
// them after its scheme and authority, with the path "/" when it names none.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target SplitTarget(std::string_view target);

// The reply under construction. The body is either a text of its own or a
// file's contents shared with the file cache.
struct Response {
  http::response_header<> head;
  std::string body;
  std::shared_ptr<const std::string> shared;

  Response() { head.result(http::status::ok); }
  std::string_view Body() const { return shared ? std::string_view(*shared) : std::string_view(body); }
  void Set(http::status status, std::string_view contentType, std::string text);
  void SetShared(http::status status, std::string_view contentType, std::shared_ptr<const std::string> data);
};

// Values that steps of the chain put on the request for later steps and
// handlers. The language step sets langID and lang together, or neither; so
// does the access guard with user and userID.
struct Locals {
  std::optional<std::uint64_t> langID;
  std::shared_ptr<const view::Language> lang;
  // The languages the language step read, for the language list.
  langsService::LanguageTable languages;
  std::optional<model::UserSession> user;
  std::optional<std::uint64_t> userID;
  // The account that a request writing on its behalf (a product save)
  // names in its request log line.
  std::optional<std::uint64_t> loggedAccount;
};

class Ctx final : public exchange::Exchange {
 public:
  Ctx(const Router& router, const Request& req, std::string clientIP);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const Request& Req() const { return req_; }
  http::verb Method() const { return req_.method(); }
  std::string_view MethodString() const { return req_.method_string(); }
  // The path as sent, without the query string (and without the scheme and
  // authority of an absolute-form target).
  std::string_view Path() const { return path_; }
  // The path as routes compare it: lower case, no trailing slashes.
  std::string_view RoutePath() const { return routePath_; }
  std::string_view Query() const { return query_; }
  const std::string& ClientIP() const { return clientIP_; }
  Response& Res() { return res_; }
  size_t ResBodySize() const { return res_.Body().size(); }
  Locals& Local() { return locals_; }
  const Locals& Local() const { return locals_; }

  // Runs the next row of the route table that applies to this request; on a
  // new context, the first.
  Result<> Next();

  // The route pattern the request is counted and logged under: that of the
  // last route that ran, else of the first route that applies (a step such
  // as the access guard may answer before it), else Router::kNoRoute.
  std::string_view RoutePattern() const;
  size_t RoutePatternIndex() const;

  // The request's id (see requestID.hpp), set before any step runs.
  const std::string& RequestID() const { return requestID_; }
  void SetRequestID(std::string id) { requestID_ = std::move(id); }

  // The exchange as the layers below see it: the language the language step
  // chose, and the reply.
  std::optional<std::uint64_t> LangID() const override { return locals_.langID; }
  void SetStatus(http::status status) override { res_.head.result(status); }
  void SetHeader(http::field name, std::string_view value) override { res_.head.set(name, value); }
  void JSON(http::status status, const nlohmann::ordered_json& value) override;
  // Replies with a redirect to location; control characters are left out of
  // the header.
  void Redirect(http::status status, std::string_view location);

 private:
  const Router& router_;
  const Request& req_;
  std::string clientIP_;
  std::string_view path_;
  std::string_view query_;
  std::string routePath_;
  size_t next_ = 0;
  bool matched_ = false;
  size_t pattern_ = 0;  // of the last route that ran
  std::string requestID_;
  Response res_;
  Locals locals_;
};

}  // namespace korvo::web
