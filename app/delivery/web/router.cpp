/*
 * Keeps the table of steps and routes and tells which rows apply to a request. Registration
 * appends to rows_, so where several routes fit, the one registered first gives the pattern.
 * Row::Applies() is the single matching rule, used by PatternFor() and Routes(), and through
 * Routes() by Unanswered(). It compares plain text with normalised paths, so the request path must
 * already be in the form NormalizeRoutePath() gives.
 */
#include "delivery/web/router.hpp"

#include <algorithm>
#include <array>

#include "utils/text/text.hpp"

namespace korvo::web {
namespace {

// The known methods in the order an Allow header lists them.
constexpr std::array kMethods{http::verb::get,     http::verb::head,    http::verb::post,
                              http::verb::put,     http::verb::delete_, http::verb::connect,
                              http::verb::options, http::verb::trace,   http::verb::patch};

}  // namespace

std::string NormalizeRoutePath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/A/b//" becomes "/a/b"; the size check in the loop keeps a lone "/", and an empty path turns
  // into "/" below.
  std::string out = text::ToLowerASCII(path);
  if (out.empty()) out = "/";
  return out;
}

bool KnownMethod(http::verb method) { return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end(); }

const std::vector<http::verb>& KnownMethods() {
  static const std::vector<http::verb> methods(kMethods.begin(), kMethods.end());
  return methods;
}

bool Row::Applies(http::verb requestMethod, std::string_view routePath) const {
  // Tested before everyPath, so a route on every path still answers its own method only.
  if (kind == Kind::route && method != requestMethod) return false;
  if (everyPath) return true;
  if (kind == Kind::route) return routePath == path;
  if (!routePath.starts_with(path)) return false;
  // The prefix "/a/b" has 4 characters, so the path must end there or have a slash at index 4:
  // "/a/b/c" passes, "/a/bc" does not. "/" needs its own case because "/x" has no slash at index
  // 1.
  return routePath.size() == path.size() || path == "/" || routePath[path.size()] == '/';
}

void Router::Use(Handler step) {
  rows_.push_back(Row{Row::Kind::step, http::verb::unknown, true, "/", 0, std::move(step)});
}

void Router::Use(std::string_view prefix, Handler step) {
  rows_.push_back(Row{Row::Kind::step, http::verb::unknown, false, NormalizeRoutePath(prefix), 0, std::move(step)});
}

void Router::Add(http::verb method, std::string_view path, Handler handler) {
  // Measured on the path as registered, before normalising, so "/Users/" counts as 7 although it
  // is matched as "/users".
  longest_ = std::max(longest_, path.size());
  rows_.push_back(
      Row{Row::Kind::route, method, false, NormalizeRoutePath(path), path.size(), std::move(handler), patternOf(path)});
}

void Router::AddEveryPath(http::verb method, Handler handler) {
  rows_.push_back(Row{Row::Kind::route, method, true, "/", 0, std::move(handler), patternOf("/*")});
}

// Routes registered with the same text share one pattern, whatever their methods. Patterns are
// only ever appended, so an index stored in a row stays valid.
size_t Router::patternOf(std::string_view shown) {
  auto found = std::find(patterns_.begin(), patterns_.end(), shown);
  if (found != patterns_.end()) return static_cast<size_t>(found - patterns_.begin());
  patterns_.emplace_back(shown);
  return patterns_.size() - 1;
}

size_t Router::PatternFor(http::verb method, std::string_view routePath) const {
  auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) {
    return row.kind == Row::Kind::route && row.Applies(method, routePath);
  });
  return found == rows_.end() ? kNoRoute : found->pattern;
}

Group Router::Sub(std::string_view prefix) { return Group(*this, std::string(prefix)); }

bool Router::Routes(http::verb method, std::string_view routePath) const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const Row& row) { return row.kind == Row::Kind::route && row.Applies(method, routePath); });
}

Result<> Router::Unanswered(Ctx& ctx, bool matchedRoute) const {
  if (!matchedRoute) {
    std::string allow;
    for (http::verb method : kMethods) {
      // The request's own method is left out, so Allow names only other methods that have a route
      // here.
      if (method == ctx.Method() || !Routes(method, ctx.RoutePath())) continue;
      if (!allow.empty()) allow += ", ";
      allow += http::to_string(method);
    }
    if (!allow.empty()) {
      ctx.Res().head.set(http::field::allow, allow);
      return errors::Fail(Error::Http(405, "Method Not Allowed"));
    }
  }
  return errors::Fail(Error::Http(404, "Not Found"));
}

}  // namespace korvo::web
