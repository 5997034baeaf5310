#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../support/parts.hpp"
#include "api/embed.hpp"
#include "delivery/web/init.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/email.hpp"

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSchemaPrefix = "#/components/schemas/";
constexpr std::string_view kResponsePrefix = "#/components/responses/";

// Walks the whole tree depth first and appends the target of each "$ref", duplicates included.
// Strings, numbers and other plain values end the recursion. A "$ref" that is not a string makes
// get throw.
void CollectRefs(const ordered_json& node, std::vector<std::string>& refs) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref") refs.push_back(value.get<std::string>());
      CollectRefs(value, refs);
    }
  } else if (node.is_array()) {
    for (const auto& value : node) CollectRefs(value, refs);
  }
}

// One operation as the document declares it. The defaults stand for an open, served operation, so
// a row in the expected list names the flags where it differs.
struct Op {
  std::string method, path, operation_id;
  bool secured = false;
  bool served = true;
  bool operator==(const Op&) const = default;
  // Called by GoogleTest to print a readable row when the lists differ.
  friend void PrintTo(const Op& op, std::ostream* os) {
    *os << op.method << ' ' << op.path << ' ' << op.operation_id << (op.secured ? " (secured)" : "")
        << (op.served ? "" : " (not served)");
  }
};

class OpenapiDocument : public testing::Test {
 protected:
  const ordered_json doc = ordered_json::parse(korvo::api::OpenapiJson);
};

TEST_F(OpenapiDocument, IsServedExactlyAsTwoSpaceIndentedJson) {
  EXPECT_EQ(doc.dump(2) + "\n", korvo::api::OpenapiJson);
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["title"], "korvo API");
  EXPECT_EQ(doc["info"]["version"], "1.0.0");
}

// The routes of a server set up as start-up sets it up, without a database:
// each route of one path as an operation, secured when a step of a prefix
// registered before it (the access guard) covers its path.
std::vector<Op> routedOperations() {
  korvo::config::Config cfg;
  cfg.Auth.JWTSecret = "openapi-unit-secret";
  const auto& langs = korvo::support::LangsWithoutDatabase();
  const korvo::authService::AuthService auth(cfg, korvo::emailService::EmailService(cfg.Email, nullptr, langs),
                                             korvo::accounts::AccountsRepo(nullptr, korvo::clock::SystemNow), langs,
                                             korvo::clock::SystemNow, korvo::support::Families());
  auto products = korvo::support::ProductsWithoutDatabase();
  EXPECT_TRUE(products) << products.error().Message();
  if (!products) return {};
  korvo::metrics::Registry registry;
  auto server = korvo::web::Server::New(cfg, registry, {langs, auth, **products, korvo::support::Families()});
  server->Setup();

  const auto& rows = server->App().Rows();
  std::vector<Op> routed;
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    if (row->kind != korvo::web::Row::Kind::route || row->everyPath) continue;
    const bool secured = std::any_of(rows.begin(), row, [&](const korvo::web::Row& step) {
      return step.kind == korvo::web::Row::Kind::step && !step.everyPath && step.Applies(row->method, row->path);
    });
    std::string method(korvo::web::http::to_string(row->method));
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char ch) { return std::tolower(ch); });
    routed.push_back({method, server->App().Patterns()[row->pattern], "", secured});
  }
  return routed;
}

// Every route of the server is documented with its security, and every
// operation that the document says is served is routed. Operations are
// compared without their order, which the document chooses for its readers.
TEST_F(OpenapiDocument, DocumentsExactlyTheRoutesOfTheServerWithTheirSecurity) {
  // The guarded operations take the access token from the cookie or the
  // Authorization header.
  const auto guarded = ordered_json::parse(R"([{"CookieAuth": []}, {"BearerAuth": []}])");
  std::vector<Op> documented;
  std::set<std::string> ids;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      if (method == "options") continue;  // the CORS step's, on every path (below)
      const std::string id = op.value("operationId", "");
      EXPECT_FALSE(id.empty()) << method << " " << path;
      EXPECT_TRUE(ids.insert(id).second) << "operationId used twice: " << id;
      if (!op.value("x-served", true)) continue;
      documented.push_back({method, path, "", op.value("security", ordered_json::array()) == guarded});
    }
  }
  auto routed = routedOperations();
  ASSERT_FALSE(routed.empty());
  auto byPath = [](const Op& a, const Op& b) { return std::tie(a.path, a.method) < std::tie(b.path, b.method); };
  std::sort(documented.begin(), documented.end(), byPath);
  std::sort(routed.begin(), routed.end(), byPath);
  EXPECT_EQ(documented, routed);
}

TEST_F(OpenapiDocument, DeclaresTheSchemasAndResolvesEveryRef) {
  const std::vector<std::string> expected = {
      "LoginRequest",
      "RegisterRequest",
      "CompleteRegistrationRequest",
      "ResetPasswordRequest",
      "AuthResponse",
      "UserSession",
      "Error",
      "Language",
      "QuarterData",
      "IssueTimeSummary",
      "PaginatedIssues",
      "SettingsResponse",
      "AppSettings",
      "ServerSettings",
      "AuthSettings",
      "FeatureFlags",
      "VersionInfo",
      "ProductDescription",
      "ProductDescriptionUpdate",
      "ProductDescriptionRevisionSummary",
      "ProductDescriptionRevisionPage",
      "ProductDescriptionRevision",
  };
  const auto& schemas = doc["components"]["schemas"];
  std::vector<std::string> names;
  for (const auto& [name, schema] : schemas.items()) names.push_back(name);
  EXPECT_EQ(names, expected);

  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  ASSERT_FALSE(refs.empty());
  const auto& responses = doc["components"]["responses"];
  for (const auto& ref : refs) {
    if (ref.starts_with(kResponsePrefix)) {
      EXPECT_TRUE(responses.contains(ref.substr(kResponsePrefix.size()))) << ref;
      continue;
    }
    ASSERT_TRUE(ref.starts_with(kSchemaPrefix)) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(kSchemaPrefix.size()))) << ref;
  }
}

// What the server answers before any route runs holds for every operation:
// the refusals of a request's framing and size, the 503 of a full bound or
// an unreachable database, and the CORS step's answer to OPTIONS on every
// path. Each operation states its security, public ones as none.
TEST_F(OpenapiDocument, EveryOperationDeclaresTheAnswersEveryRouteCanGive) {
  const std::vector<std::pair<std::string, std::string>> shared = {
      {"413", "PayloadTooLarge"}, {"414", "URITooLong"},  {"431", "HeaderFieldsTooLarge"},
      {"501", "NotImplemented"},  {"503", "Unavailable"},
  };
  const auto& responses = doc["components"]["responses"];
  EXPECT_EQ(responses["Unavailable"]["headers"]["Retry-After"]["required"], true);
  for (const auto& [path, methods] : doc["paths"].items()) {
    ASSERT_TRUE(methods.contains("options")) << path;
    EXPECT_EQ(methods["options"]["responses"]["200"]["$ref"], std::string(kResponsePrefix) + "CorsPreflight") << path;
    for (const auto& [method, op] : methods.items()) {
      const std::string where = method + " " + path;
      EXPECT_TRUE(op.contains("security")) << where;
      EXPECT_TRUE(op["responses"].contains("400")) << where;
      for (const auto& [code, name] : shared) {
        const auto& answer = op["responses"][code];
        // An operation's own 503 must still allow the shared one's Retry-After.
        if (code == "503" && !answer.contains("$ref")) {
          EXPECT_TRUE(answer["headers"].contains("Retry-After")) << where;
          continue;
        }
        EXPECT_EQ(answer.value("$ref", ""), std::string(kResponsePrefix) + name) << where << " " << code;
      }
    }
  }
  EXPECT_EQ(doc["servers"],
            ordered_json::parse(R"([{"url": "/", "description": "The server that serves this document"}])"));
}

TEST_F(OpenapiDocument, DeclaresCookieAndBearerSchemesWithoutGlobalSecurity) {
  // The scheme names are the ones the guarded operations refer to.
  const auto& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes["CookieAuth"]["type"], "apiKey");
  EXPECT_EQ(schemes["CookieAuth"]["in"], "cookie");
  EXPECT_EQ(schemes["CookieAuth"]["name"], "access_token");
  EXPECT_EQ(schemes["BearerAuth"]["type"], "http");
  EXPECT_EQ(schemes["BearerAuth"]["scheme"], "bearer");
  EXPECT_EQ(schemes["BearerAuth"]["bearerFormat"], "JWT");
  // A top-level entry would apply to operations that have none of their own, and those are counted
  // as open above.
  EXPECT_FALSE(doc.contains("security"));
}

}  // namespace
