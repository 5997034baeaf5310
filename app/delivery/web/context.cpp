/*
 * Carries one request through the route table and gathers its reply. The constructor splits the
 * target into views of the request's own text, so the request must outlive the Ctx, and normalizes
 * the path for matching. Handlers run through Next, pass the request on by calling it again, and
 * write into the one Response that the Ctx owns.
 */
#include "delivery/web/context.hpp"

#include <algorithm>

#include "delivery/web/json.hpp"
#include "delivery/web/router.hpp"
#include "utils/text/text.hpp"

namespace korvo::web {

void Response::Set(http::status status, std::string_view contentType, std::string text) {
  head.result(status);
  head.set(http::field::content_type, contentType);
  body = std::move(text);
  // Body() prefers shared, so contents set earlier would hide the new text.
  shared.reset();
}

void Response::SetShared(http::status status, std::string_view contentType, std::shared_ptr<const std::string> data) {
  head.result(status);
  head.set(http::field::content_type, contentType);
  body.clear();
  shared = std::move(data);
}

namespace {

// The length of the "scheme://" that begins an absolute-form target, or 0.
size_t schemePrefix(std::string_view target) {
  constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  constexpr std::string_view kLetters = kSchemeChars.substr(0, 52);
  if (target.empty() || kLetters.find(target.front()) == std::string_view::npos) return 0;
  size_t end = std::min(target.find_first_not_of(kSchemeChars), target.size());
  return target.substr(end).starts_with("://") ? end + 3 : 0;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  Target out;
  if (size_t scheme = schemePrefix(target)) {
    target.remove_prefix(std::min(target.find_first_of("/?", scheme), target.size()));
    if (!target.starts_with('/')) out.path = "/";
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  if (out.path.empty()) out.path = target.substr(0, q);
  return out;
}

Ctx::Ctx(const Router& router, const Request& req, std::string clientIP)
    : router_(router), req_(req), clientIP_(std::move(clientIP)) {
  auto [path, query] = SplitTarget(req_.target());
  path_ = path;
  query_ = query;
  routePath_ = NormalizeRoutePath(path_);
}

Result<> Ctx::Next() {
  const auto& rows = router_.Rows();
  while (next_ < rows.size()) {
    // Advancing before the handler runs makes a nested Next() resume after this row, so no row
    // runs twice for a request.
    const Row& row = rows[next_++];
    if (!row.Applies(req_.method(), routePath_)) continue;
    if (row.kind == Row::Kind::route) {
      // Recorded before the handler is called, so RoutePattern() is already right while it runs.
      matched_ = true;
      pattern_ = row.pattern;
    }
    return row.handler(*this);
  }
  return router_.Unanswered(*this, matched_);
}

size_t Ctx::RoutePatternIndex() const { return matched_ ? pattern_ : router_.PatternFor(req_.method(), routePath_); }

std::string_view Ctx::RoutePattern() const { return router_.Patterns()[RoutePatternIndex()]; }

void Ctx::JSON(http::status status, const nlohmann::ordered_json& value) {
  res_.Set(status, "application/json; charset=utf-8", EncodeJSON(value));
}

void Ctx::Redirect(http::status status, std::string_view location) {
  std::string clean;
  clean.reserve(location.size());
  for (char ch : location) {
    if (!text::IsControl(ch)) clean += ch;
  }
  res_.head.result(status);
  res_.head.set(http::field::location, clean);
}

}  // namespace korvo::web
