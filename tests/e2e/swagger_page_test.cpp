// The Swagger page as a browser shows it: headless Chromium, which reaches
// nothing but the server on loopback, renders /swagger/index.html and must
// list every path of the API document, the product text routes among them,
// with no part of the page refused by its Content-Security-Policy; and a
// reader's "Try it out" on an operation gets the server's answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "../support/testdb.hpp"
#include "database_suite.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

// Chromium from the KORVO_TEST_CHROMIUM setting, else the one on PATH.
std::optional<std::string> chromium() {
  if (const char* set = std::getenv("KORVO_TEST_CHROMIUM"); set && *set) return std::string(set);
  return FindProgram("chromium");
}

// The arguments of a headless Chromium that reaches nothing but loopback,
// its profile in dir, followed by extra.
std::vector<std::string> BrowserArgs(const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + (dir.Path() / "profile").string(),
      // Every other address is out of reach: names resolve to nothing and
      // anything else goes to a proxy that is not there.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=http://127.0.0.1:9",
      // Console messages, CSP refusals among them, go to standard error.
      "--enable-logging=stderr", "--v=0"};
  // Chromium's sandbox does not start as root.
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> BrowserEnv(const TempDir& dir) {
  const char* path = std::getenv("PATH");
  return {"HOME=" + dir.Path().string(), std::string("PATH=") + (path ? path : "")};
}

std::string PageURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/swagger/index.html"; }

TEST(SwaggerPage, RendersTheAPIDocumentWithNothingButTheServer) {
  auto browser = chromium();
  if (!browser) GTEST_SKIP() << "no chromium on PATH (scripts/setup --browser installs it)";
  TempDir serverDir;
  Server server(serverDir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();

  TempDir browserDir;
  // Time enough, as the page's own clock runs, to load and render.
  Process run(browserDir.Path(),
              BrowserArgs(browserDir, {"--virtual-time-budget=30000", "--dump-dom", PageURL(server.Port())}),
              BrowserEnv(browserDir), *browser);
  ASSERT_EQ(run.Wait(120s), 0) << run.Stderr();

  const std::string dom = run.Stdout();
  const auto document = nlohmann::json::parse(ReadFile(SourcePath("app/api/openapi.json")));
  ASSERT_FALSE(document["paths"].empty());
  for (const auto& [apiPath, operations] : document["paths"].items()) {
    EXPECT_NE(dom.find("data-path=\"" + apiPath + "\""), std::string::npos) << apiPath << " is not on the page";
  }
  // The product text operations, which staff use all day, are among them.
  for (const char* route : {"get-product-description", "save-product-description", "translate-product-description"}) {
    const std::string apiPath = std::string("/api/v1/restricted/product-description/") + route;
    EXPECT_NE(dom.find("data-path=\"" + apiPath + "\""), std::string::npos) << apiPath << " is not on the page";
  }
  EXPECT_EQ(run.Stderr().find("Content Security Policy"), std::string::npos) << run.Stderr();
  EXPECT_EQ(server.Stop(), 0);
}

// "Try it out" and "Execute" on the language list, clicked as a reader
// would (tests/e2e/swagger_try_it_out.mjs drives the browser): the page
// calls the server it was loaded from, which its CSP allows, and shows 200.
TEST(SwaggerPage, TryItOutCallsTheServerThePageCameFrom) {
  auto browser = chromium();
  if (!browser) GTEST_SKIP() << "no chromium on PATH (scripts/setup --browser installs it)";
  auto node = FindProgram("node");
  if (!node) GTEST_SKIP() << "no node on PATH (scripts/setup installs npm, which brings it)";
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  testdb::InitDatabaseFromEnv();
  TempDir serverDir;
  Server server(serverDir, DatabaseEnv(*cfg));
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();

  TempDir browserDir;
  const std::uint16_t devtools = FreePort();
  Process browsing(browserDir.Path(),
                   BrowserArgs(browserDir, {"--remote-debugging-port=" + std::to_string(devtools), "about:blank"}),
                   BrowserEnv(browserDir), *browser);
  ASSERT_TRUE(WaitForPort(devtools, browsing, 30s)) << browsing.Stderr();
  TempDir driverDir;
  Process driver(driverDir.Path(),
                 {"--experimental-websocket", SourcePath("tests/e2e/swagger_try_it_out.mjs").string(),
                  std::to_string(devtools), PageURL(server.Port()), "Languages", "getLanguages"},
                 BrowserEnv(driverDir), *node);
  ASSERT_EQ(driver.Wait(90s), 0) << driver.Stderr();
  const auto outcome = nlohmann::json::parse(driver.Stdout(), nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << driver.Stdout() << driver.Stderr();
  EXPECT_EQ(outcome.value("status", ""), "200") << outcome.dump(2) << "\n" << browsing.Stderr();
  EXPECT_EQ(browsing.Stderr().find("Content Security Policy"), std::string::npos) << browsing.Stderr();
  browsing.Signal(SIGTERM);
  EXPECT_TRUE(browsing.Wait(30s));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace korvo::e2e
