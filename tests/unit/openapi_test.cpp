#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "api/embed.hpp"

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSchemaPrefix = "#/components/schemas/";
constexpr std::string_view kResponsePrefix = "#/components/responses/";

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

struct Op {
  std::string method, path, operation_id;
  bool secured = false;
  bool served = true;
  bool operator==(const Op&) const = default;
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

TEST_F(OpenapiDocument, ListsTheOperationsInOrderWithTheirSecurity) {
  const std::vector<Op> expected = {
      {"get", "/health", "getHealth"},
      {"get", "/api/v1/langs", "getLanguages"},
      {"get", "/api/v1/translations", "getTranslations"},
      {"get", "/api/v1/translations/reload", "reloadTranslations"},
      {"post", "/api/v1/public/auth/login", "login"},
      {"post", "/api/v1/public/auth/register", "register"},
      {"post", "/api/v1/public/auth/complete-registration", "completeRegistration"},
      {"post", "/api/v1/public/auth/forgot-password", "forgotPassword"},
      {"post", "/api/v1/public/auth/reset-password", "resetPassword"},
      {"post", "/api/v1/public/auth/logout", "logout"},
      {"post", "/api/v1/public/auth/refresh", "refreshToken"},
      {"get", "/api/v1/public/auth/me", "getMe", true},
      {"get", "/api/v1/public/auth/google", "googleLogin"},
      {"get", "/api/v1/public/auth/google/callback", "googleCallback"},
      {"get", "/api/v1/restricted/repo/get-repos", "getRepos", true, false},
      {"get", "/api/v1/restricted/repo/get-years", "getYears", true, false},
      {"get", "/api/v1/restricted/repo/get-quarters", "getQuarters", true, false},
      {"get", "/api/v1/restricted/repo/get-issues", "getIssues", true, false},
      {"get", "/api/v1/settings", "getSettings"},
      {"get", "/api/v1/restricted/product-description/get-product-description", "getProductDescription", true},
      {"post", "/api/v1/restricted/product-description/save-product-description", "saveProductDescription", true},
      {"get", "/api/v1/restricted/product-description/translate-product-description", "translateProductDescription",
       true},
      {"get", "/api/v1/restricted/product-description/revisions", "listProductDescriptionRevisions", true},
      {"get", "/api/v1/restricted/product-description/revision", "getProductDescriptionRevision", true},
      {"post", "/api/v1/restricted/product-description/restore", "restoreProductDescriptionRevision", true},
      {"get", "/openapi.json", "getOpenAPIDocument"},
      {"get", "/swagger", "getSwaggerRedirect"},
      {"get", "/swagger/index.html", "getSwaggerPage"},
      {"get", "/swagger/swagger-ui.css", "getSwaggerStyles"},
      {"get", "/swagger/swagger-ui-bundle.js", "getSwaggerBundle"},
      {"get", "/swagger/swagger-ui-standalone-preset.js", "getSwaggerPreset"},
      {"get", "/swagger/assets", "getSwaggerAssets"},
      {"get", "/favicon.ico", "getFavicon"},
  };
  // The guarded operations take the access token from the cookie or the
  // Authorization header.
  const auto guarded = ordered_json::parse(R"([{"CookieAuth": []}, {"BearerAuth": []}])");
  std::vector<Op> actual;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      if (method == "options") continue;  // the CORS step's, on every path (below)
      const bool secured = op.value("security", ordered_json::array()) == guarded;
      actual.push_back({method, path, op["operationId"].get<std::string>(), secured, op.value("x-served", true)});
    }
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(OpenapiDocument, DeclaresTheSchemasAndResolvesEveryRef) {
  const std::vector<std::string> expected = {
      "LoginRequest", "RegisterRequest", "CompleteRegistrationRequest",
      "ResetPasswordRequest", "AuthResponse", "UserSession", "Error", "Language",
      "QuarterData", "IssueTimeSummary", "PaginatedIssues", "SettingsResponse",
      "AppSettings", "ServerSettings", "AuthSettings", "FeatureFlags", "VersionInfo",
      "ProductDescription", "ProductDescriptionUpdate", "ProductDescriptionRevisionSummary",
      "ProductDescriptionRevisionPage", "ProductDescriptionRevision",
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
      {"413", "PayloadTooLarge"}, {"414", "URITooLong"}, {"431", "HeaderFieldsTooLarge"},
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
  const auto& schemes = doc["components"]["securitySchemes"];
  EXPECT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes["CookieAuth"]["type"], "apiKey");
  EXPECT_EQ(schemes["CookieAuth"]["in"], "cookie");
  EXPECT_EQ(schemes["CookieAuth"]["name"], "access_token");
  EXPECT_EQ(schemes["BearerAuth"]["type"], "http");
  EXPECT_EQ(schemes["BearerAuth"]["scheme"], "bearer");
  EXPECT_EQ(schemes["BearerAuth"]["bearerFormat"], "JWT");
  EXPECT_FALSE(doc.contains("security"));
}

}  // namespace
