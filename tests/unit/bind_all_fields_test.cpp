// Binding every field of a body into a map of texts, as the product save
// takes it: what differs from binding named keys is that no key is filtered
// out and that every JSON member must be a text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "delivery/web/bind.hpp"
#include "delivery/web/router.hpp"

namespace korvo::web {
namespace {

// A contentType of nullopt sends no Content-Type header at all, which is not the same as an empty
// one. The context needs a router and a request, so both are built afresh for each call and no
// case can affect the next.
Result<Fields> bindAll(std::optional<std::string> contentType, std::string body) {
  Router router;
  Request req{http::verb::post, "/", 11};
  if (contentType) req.set(http::field::content_type, *contentType);
  req.body() = std::move(body);
  Ctx ctx{router, req, "127.0.0.1"};
  return BindAllFields(ctx);
}

// In the table an empty Fields{} means a binding that succeeds with no fields, while nullopt means
// one that fails. So an empty form body binds to nothing, but an empty JSON body is an error.
TEST(BindAllFields, EveryFieldOfEachForm) {
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::optional<std::string> contentType;
    std::string body;
    std::optional<Fields> want;  // nothing: the binding fails
  };
  // The markup case shows that only JSON escapes are decoded: \" becomes a quote, while &amp;
  // stays as five characters. In a form T+1 becomes "T 1" and a%2Fb becomes "a/b". The multipart
  // body has three parts, but the one called name carries a filename, so two fields remain.
  const Case cases[] = {
      {"JSON members of any name", json, R"({"name":"Shoe","Whatever":"x","":"empty key"})",
       Fields{{"name", "Shoe"}, {"Whatever", "x"}, {"", "empty key"}}},
      {"JSON empty object", json, "{}", Fields{}},
      {"JSON markup and escapes kept as text", json, R"({"description":"<p>A &amp; \"B\"</p>\n"})",
       Fields{{"description", "<p>A &amp; \"B\"</p>\n"}}},
      {"JSON with charset", "application/json; charset=utf-8", R"({"name":"a"})", Fields{{"name", "a"}}},
      {"JSON last of a repeated member", json, R"({"name":"one","name":"two"})", Fields{{"name", "two"}}},
      {"JSON number member", json, R"({"name":5})", std::nullopt},
      {"JSON null member", json, R"({"name":null})", std::nullopt},
      {"JSON boolean member", json, R"({"name":"a","available_now":true})", std::nullopt},
      {"JSON object member", json, R"({"name":{"en":"a"}})", std::nullopt},
      {"JSON array", json, R"(["name","a"])", std::nullopt},
      {"JSON empty body", json, "", std::nullopt},
      {"JSON malformed", json, R"({"name":"a")", std::nullopt},
      {"form every field, last value wins", form, "name=one&meta_title=T+1&name=two&link_rewrite=a%2Fb",
       Fields{{"name", "two"}, {"meta_title", "T 1"}, {"link_rewrite", "a/b"}}},
      {"form empty body", form, "", Fields{}},
      {"form broken escape", form, "name=%zz", std::nullopt},
      {"multipart every text part, file parts skipped", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"usage\"\r\n\r\n<i>u</i>\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"name\"; filename=\"n.txt\"\r\n\r\nfile\r\n"
       "--B\r\nContent-Disposition: form-data; name=\"meta_keywords\"\r\n\r\nk\r\n--B--\r\n",
       Fields{{"usage", "<i>u</i>"}, {"meta_keywords", "k"}}},
      {"text/plain", "text/plain", R"({"name":"a"})", std::nullopt},
      {"no Content-Type", std::nullopt, R"({"name":"a"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bindAll(c.contentType, c.body);
    if (!c.want) {
      // The text after << is evaluated only when the expectation fails, which is when got holds
      // fields, so got->size() has a value to read.
      EXPECT_FALSE(got) << "bound " << got->size() << " fields";
      continue;
    }
    // ASSERT_TRUE leaves the test on failure, which keeps the next line from dereferencing a
    // result that holds an error. The cases after it are then not run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace korvo::web
