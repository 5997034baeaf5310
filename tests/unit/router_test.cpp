#include "delivery/web/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvo::web {
namespace {

using Trace = std::vector<std::string>;

// A row that records its name and passes the request on.
Handler passing(Trace& trace, std::string name) {
  return [&trace, name](Ctx& c) {
    trace.push_back(name);
    return c.Next();
  };
}

// A row that records its name and answers.
Handler answering(Trace& trace, std::string name) {
  return [&trace, name](Ctx& c) -> Result<> {
    trace.push_back(name);
    c.Res().Set(http::status::ok, "text/plain", name);
    return {};
  };
}

// A table shaped like the application's: steps for every path and for a
// prefix, exact routes, and optionally the GET rows for every path at the
// end, of which the first passes on.
void build(Router& app, Trace& trace, bool everyPathRows) {
  app.Use(passing(trace, "log"));
  app.Add(http::verb::get, "/health", answering(trace, "health"));
  Group api = app.Sub("/api/v1");
  Group restricted = api.Sub("/restricted");
  restricted.Use(passing(trace, "guard"));
  api.Get("/langs", answering(trace, "langs"));
  api.Add(http::verb::put, "/langs", answering(trace, "put langs"));
  api.Sub("/settings").Get("", answering(trace, "settings"));
  api.Sub("/public/auth").Post("/login", answering(trace, "login"));
  restricted.Sub("/product").Get("/get", answering(trace, "product"));
  if (everyPathRows) {
    app.AddEveryPath(http::verb::get, passing(trace, "files"));
    app.AddEveryPath(http::verb::get, answering(trace, "fallback"));
  }
}

TEST(Router, DispatchesInTableOrder) {
  struct Case {
    http::verb method;
    std::string target;
    Trace rows;        // the rows that ran, in order
    int status = 200;  // 405 or 404 when no row answered
    std::optional<std::string> allow = std::nullopt;
    bool everyPathRows = true;
  };
  using enum http::verb;
  const std::vector<Case> cases = {
      {get, "/health", {"log", "health"}},
      // Paths compare without letter case and trailing slashes, without the query.
      {get, "/HEALTH", {"log", "health"}},
      {get, "/health//", {"log", "health"}},
      {get, "/health?x=/y", {"log", "health"}},
      {get, "/API/V1/Langs/", {"log", "langs"}},
      {get, "/api/v1/settings", {"log", "settings"}},
      {put, "/api/v1/langs", {"log", "put langs"}},
      {post, "/api/v1/public/auth/login", {"log", "login"}},
      // A prefix step applies at its prefix and below, at whole segments only.
      {get, "/api/v1/restricted", {"log", "guard", "files", "fallback"}},
      {get, "/api/v1/Restricted/", {"log", "guard", "files", "fallback"}},
      {get, "/api/v1/restricted/product/get", {"log", "guard", "product"}},
      {get, "/api/v1/restrictedx", {"log", "files", "fallback"}},
      {get, "/api/v1/restricte", {"log", "files", "fallback"}},
      // A route answers its own method only; the rows for every path take the rest of GET.
      {get, "/api/v1/public/auth/login", {"log", "files", "fallback"}},
      {get, "/nowhere", {"log", "files", "fallback"}},
      {get, "/", {"log", "files", "fallback"}},
      // No implicit HEAD; other methods get 405 with the methods that have a route.
      {head, "/health", {"log"}, 405, "GET"},
      {post, "/nowhere", {"log"}, 405, "GET"},
      {delete_, "/api/v1/langs", {"log"}, 405, "GET, PUT"},
      {post, "/api/v1/restricted/product/get", {"log", "guard"}, 405, "GET"},
      {get, "/api/v1/public/auth/login", {"log"}, 405, "POST", false},
      {head, "/health", {"log"}, 405, "GET", false},
      {post, "/nowhere", {"log"}, 404, std::nullopt, false},
      {get, "/nowhere", {"log"}, 404, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target +
                 (c.everyPathRows ? "" : " (no every-path rows)"));
    Trace trace;
    Router app;
    build(app, trace, c.everyPathRows);
    Request req(c.method, c.target, 11);
    Ctx ctx(app, req, "127.0.0.1");

    Result<> done = ctx.Next();
    EXPECT_EQ(trace, c.rows);
    if (c.status == 200) {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(ctx.Res().body, c.rows.back());
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().HttpStatus(), c.status);
    EXPECT_EQ(done.error().Message(), c.status == 405 ? "Method Not Allowed" : "Not Found");
    auto allow = ctx.Res().head.find(http::field::allow);
    std::optional<std::string> shown;
    if (allow != ctx.Res().head.end()) shown = std::string(allow->value());
    EXPECT_EQ(shown, c.allow);
  }
}

TEST(Router, LongestRoutePathCountsRoutesOnly) {
  Trace trace;
  Router app;
  build(app, trace, true);
  EXPECT_EQ(app.LongestRoutePath(), std::string("/api/v1/restricted/product/get").size());
}

}  // namespace
}  // namespace korvo::web
