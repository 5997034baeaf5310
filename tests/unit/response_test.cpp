/*
 * Checks the JSON that Make's result turns into and the status Make writes into the context's
 * response. GetNil marks a value as given even when it is empty or zero, nullopt leaves the member
 * out, and an empty message is left out as well.
 */
#include "utils/response/response.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "delivery/web/router.hpp"
#include "utils/i18n/i18n.hpp"

namespace korvo::response {
namespace {

class ResponseTest : public ::testing::Test {
 protected:
  web::Router router;
  web::Request req{web::http::verb::get, "/", 11};
  web::Ctx ctx{router, req, "127.0.0.1"};
};

// Goes through ordered_json because the order of the members is part of the comparison; plain json
// would sort the keys.
template <typename T>
std::string dump(const Response<T>& r) {
  return nlohmann::ordered_json(r).dump();
}

TEST_F(ResponseTest, EmptyItemsAndZeroCountArePresent) {
  auto r = Make(ctx, web::http::status::created, GetNil(std::vector<int>{}), GetNil<std::int64_t>(0), "");
  EXPECT_EQ(dump(r), R"({"items":[],"count":0})");
  EXPECT_EQ(ctx.Res().head.result(), web::http::status::created);
}

TEST_F(ResponseTest, NothingGivenIsAnEmptyObject) {
  // With nullopt for the items nothing tells the compiler their type, so it is named.
  auto r = Make<int>(ctx, web::http::status::bad_request, std::nullopt, std::nullopt, "");
  EXPECT_EQ(dump(r), "{}");
  EXPECT_EQ(ctx.Res().head.result(), web::http::status::bad_request);
}

TEST_F(ResponseTest, MembersInOrderEachOnlyWhenGiven) {
  using Status = std::map<std::string, std::string>;
  EXPECT_EQ(
      dump(Make(ctx, web::http::status::ok, GetNil(Status{{"status", "success"}}), GetNil<std::int64_t>(3), "done")),
      R"({"message":"done","items":{"status":"success"},"count":3})");
  EXPECT_EQ(dump(Make<Status>(ctx, web::http::status::ok, std::nullopt, std::nullopt, "nok")), R"({"message":"nok"})");
  EXPECT_EQ(dump(Make(ctx, web::http::status::ok, GetNil(i18n::TranslationResponse{}), std::nullopt, "")),
            R"({"items":{}})");
}

}  // namespace
}  // namespace korvo::response
