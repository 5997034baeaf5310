#include "delivery/web/context.hpp"

#include "delivery/web/json.hpp"
#include "delivery/web/router.hpp"

namespace korvo::web {

void Response::Set(http::status status, std::string_view contentType, std::string text) {
  head.result(status);
  head.set(http::field::content_type, contentType);
  body = std::move(text);
  shared.reset();
}

void Response::SetShared(http::status status, std::string_view contentType,
                         std::shared_ptr<const std::string> data) {
  head.result(status);
  head.set(http::field::content_type, contentType);
  body.clear();
  shared = std::move(data);
}

Ctx::Ctx(const Router& router, const Request& req, std::string clientIP)
    : router_(router), req_(req), clientIP_(std::move(clientIP)) {
  std::string_view target = req_.target();
  auto q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string_view::npos) query_ = target.substr(q + 1);
  routePath_ = NormalizeRoutePath(path_);
}

Result<> Ctx::Next() {
  const auto& rows = router_.Rows();
  while (next_ < rows.size()) {
    const Row& row = rows[next_++];
    if (!row.Applies(req_.method(), routePath_)) continue;
    if (row.kind == Row::Kind::route) matched_ = true;
    return row.handler(*this);
  }
  return router_.Unanswered(*this, matched_);
}

void Ctx::JSON(http::status status, const nlohmann::ordered_json& value) {
  res_.Set(status, "application/json; charset=utf-8", EncodeJSON(value));
}

void Ctx::Redirect(http::status status, std::string_view location) {
  std::string clean;
  clean.reserve(location.size());
  for (unsigned char ch : location) {
    if (ch >= 0x20 && ch != 0x7f) clean += static_cast<char>(ch);
  }
  res_.head.result(status);
  res_.head.set(http::field::location, clean);
}

}  // namespace korvo::web
