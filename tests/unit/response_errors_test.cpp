/*
 * Checks how an error becomes the message and the HTTP status of a reply. The fixture loads two
 * texts for language 1 into the translation store before each test and takes them out afterwards.
 * One table then sets the context's language and passes each error to GetErrorCode and
 * GetErrorStatus. Listed errors are recognised through layers of wrapping, while the unlisted ones
 * come out as an internal server error with status 500.
 */
#include "utils/responseErrors/response_errors.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "delivery/web/context.hpp"
#include "delivery/web/router.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::responseErrors {
namespace {

// The component is "error" and the key follows it: an entry without a text comes back as the two
// joined, such as error.err_invalid_body.
model::Translation errorText(std::string key, std::string text) {
  model::Translation t;
  t.LangID = 1;
  t.Scope.Name = "Backend";
  t.Component.Name = "error";
  t.Key = std::move(key);
  t.Data = std::move(text);
  return t;
}

class ResponseErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::TransStore().LoadTranslations({
        errorText("err_email_exists", "Ten adres e-mail już istnieje"),
        errorText("err_internal_server_error", "Błąd serwera"),
    });
  }
  // The store outlives the fixture, so the texts are removed before another test runs.
  void TearDown() override { i18n::TransStore().LoadTranslations({}); }

  web::Router router;
  web::Request req{web::http::verb::get, "/", 11};
  web::Ctx ctx{router, req, "127.0.0.1"};
};

TEST_F(ResponseErrorsTest, MapsErrorsToMessageAndStatus) {
  struct Case {
    const char* name;
    Error err;
    std::optional<std::uint64_t> langID;
    const char* message;
    int status;
  };
  // Errors are matched by identity, not by text: an Error built anew from "invalid request body"
  // gets 500, not the 400 of ErrInvalidBody.
  const Case cases[] = {
      {"translated entry", ErrEmailExists, 1, "Ten adres e-mail już istnieje", 409},
      {"untranslated entry", ErrInvalidBody, 1, "error.err_invalid_body", 400},
      {"request without language", ErrEmailExists, std::nullopt, "error.err_email_exists", 409},
      {"wrapped", Error::Wrap("refresh: %w", ErrTokenExpired), 1, "error.err_token_expired", 401},
      {"wrapped twice", Error::Wrap("save: %w", Error::Wrap("field: %w", ErrInvalidXHTML)), 1, "error.err_invalid_html",
       400},
      {"service unavailable", ErrOpenAIBadOutput, 1, "error.err_openai_bad_output", 503},
      {"credentials", ErrInvalidCredentials, 1, "error.err_invalid_credentials", 401},
      {"a value that does not fit names its field", FieldDoesNotFit("name"), 1, "error.err_value_does_not_fit: name",
       400},
      {"the field stays named when wrapped", Error::Wrap("save: %w", FieldDoesNotFit("lang")), 1,
       "error.err_value_does_not_fit: lang", 400},
      {"database error", Error::Wrap("database error: %w", Error("connection refused")), 1, "Błąd serwera", 500},
      {"same text, other value", Error("invalid request body"), 1, "Błąd serwera", 500},
      {"unknown without language", Error("boom"), std::nullopt, "error.err_internal_server_error", 500},
  };
  for (const auto& c : cases) {
    ctx.Local().langID = c.langID;
    EXPECT_EQ(GetErrorCode(ctx, c.err), c.message) << c.name;
    EXPECT_EQ(GetErrorStatus(c.err), c.status) << c.name;
  }
}

}  // namespace
}  // namespace korvo::responseErrors
