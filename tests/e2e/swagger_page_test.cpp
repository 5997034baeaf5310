// The Swagger page as a browser shows it: headless Chromium, which reaches
// nothing but the server on loopback, renders /swagger/index.html and must
// list every path of the API document, the product text routes among them,
// with no part of the page refused by its Content-Security-Policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

// Chromium from the KORVO_TEST_CHROMIUM setting, else the one on PATH.
std::optional<std::string> chromium() {
  if (const char* set = std::getenv("KORVO_TEST_CHROMIUM"); set && *set) return std::string(set);
  return FindProgram("chromium");
}

TEST(SwaggerPage, RendersTheAPIDocumentWithNothingButTheServer) {
  auto browser = chromium();
  if (!browser) GTEST_SKIP() << "no chromium on PATH (scripts/setup --browser installs it)";
  TempDir serverDir;
  Server server(serverDir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();

  TempDir browserDir;
  std::vector<std::string> args = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + (browserDir.Path() / "profile").string(),
      // Every other address is out of reach: names resolve to nothing and
      // anything else goes to a proxy that is not there.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=http://127.0.0.1:9",
      // Console messages, CSP refusals among them, go to standard error.
      "--enable-logging=stderr", "--v=0",
      // Time enough, as the page's own clock runs, to load and render.
      "--virtual-time-budget=30000", "--dump-dom",
      "http://127.0.0.1:" + std::to_string(server.Port()) + "/swagger/index.html"};
  // Chromium's sandbox does not start as root.
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  const char* path = std::getenv("PATH");
  Process run(browserDir.Path(), args, {"HOME=" + browserDir.Path().string(), std::string("PATH=") + (path ? path : "")},
              *browser);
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

}  // namespace
}  // namespace korvo::e2e
