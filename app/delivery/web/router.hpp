// The route table: steps and routes in registration order, which is the
// dispatch order.
//
// A step applies to every method at its prefix or below it, at a whole
// segment boundary (/a/b applies to /a/b and /a/b/c, not to /a/bc). A route
// applies to its own method only and to its exact path. Paths compare without
// regard to letter case and with trailing slashes ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/web/context.hpp"

namespace korvo::web {

// Lower-cases the path and drops trailing slashes ("/" stays "/").
std::string NormalizeRoutePath(std::string_view path);

// True for the nine methods the server knows; others are refused with 501.
bool KnownMethod(http::verb method);
// The known methods in the order an Allow header lists them.
const std::vector<http::verb>& KnownMethods();

struct Row {
  enum class Kind { step, route };
  Kind kind;
  http::verb method;   // routes only
  bool everyPath;      // applies to any path
  std::string path;    // normalised prefix or path
  size_t shownLength;  // length of the path as registered (routes)
  Handler handler;
  size_t pattern = 0;  // routes: index into Router::Patterns()

  bool Applies(http::verb requestMethod, std::string_view routePath) const;
};

class Group;

// A route that calls op on the handler object that several routes share
// through h.
template <typename H>
Handler Route(std::shared_ptr<const H> h, Result<> (H::*op)(Ctx&) const) {
  return [h = std::move(h), op](Ctx& c) { return (*h.*op)(c); };
}

class Router {
 public:
  // A step for every path.
  void Use(Handler step);
  // A step for prefix and below.
  void Use(std::string_view prefix, Handler step);
  void Add(http::verb method, std::string_view path, Handler handler);
  // A route of one method on every path.
  void AddEveryPath(http::verb method, Handler handler);
  Group Sub(std::string_view prefix);

  const std::vector<Row>& Rows() const { return rows_; }
  // Whether a route of this method applies to the path (as routes compare it).
  bool Routes(http::verb method, std::string_view routePath) const;
  // Length of the longest registered route path.
  size_t LongestRoutePath() const { return longest_; }
  // The route patterns that metrics and logs name requests by: the paths as
  // registered, "/*" for every route on every path (the front end's
  // fallback), and first kNoRoute, for a request that no route applies to.
  static constexpr size_t kNoRoute = 0;
  const std::vector<std::string>& Patterns() const { return patterns_; }
  // The pattern of the first route that applies to the request.
  size_t PatternFor(http::verb method, std::string_view routePath) const;

  // What a request that no row answered gets: 405 with an Allow header
  // naming the methods that have a route for the path, or 404.
  Result<> Unanswered(Ctx& ctx, bool matchedRoute) const;

 private:
  size_t patternOf(std::string_view shown);

  std::vector<Row> rows_;
  size_t longest_ = 0;
  std::vector<std::string> patterns_{"none"};
};

// A path prefix under which steps and routes are registered.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Group Sub(std::string_view prefix) const { return Group(router_, prefix_ + std::string(prefix)); }
  void Use(Handler step) const { router_.Use(prefix_, std::move(step)); }
  void Get(std::string_view path, Handler handler) const { Add(http::verb::get, path, std::move(handler)); }
  void Post(std::string_view path, Handler handler) const { Add(http::verb::post, path, std::move(handler)); }
  void Add(http::verb method, std::string_view path, Handler handler) const {
    router_.Add(method, prefix_ + std::string(path), std::move(handler));
  }
  const std::string& Prefix() const { return prefix_; }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace korvo::web
