// Body binding by content type, and the Set-Cookie text.
#include "delivery/web/bind.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "delivery/web/cookie.hpp"
#include "delivery/web/router.hpp"

namespace korvo::web {
namespace {

// What a binding gives: the fields, or nothing for a failure.
using Want = std::optional<Fields>;

// Runs one binding from start to end: builds a POST request, wraps it in a context and asks for
// the same three keys whichever binder runs, so a body key outside those three counts as unwanted
// in every case below. The router, request and context die when this returns, so the returned
// fields must not point into them.
Result<Fields> bindBody(std::optional<std::string> contentType, std::string body, bool jsonOnly = false) {
  Router router;
  Request req{http::verb::post, "/", 11};
  // No content type leaves the header off altogether, while an empty string sends the header with
  // an empty value. The table has a row for each of the two.
  if (contentType) req.set(http::field::content_type, *contentType);
  req.body() = std::move(body);
  Ctx ctx{router, req, "127.0.0.1"};
  return jsonOnly ? BindJSON(ctx, {"email", "password", "first_name"})
                  : BindBody(ctx, {"email", "password", "first_name"});
}

// Builds one multipart part: delimiter line, Content-Disposition, an optional further header, a
// blank line, then the content. The CRLF after the content belongs to the delimiter that follows,
// so it is not part of the value. The closing delimiter is left to the caller, which lets a row
// omit it.
std::string part(std::string_view boundary, std::string_view disposition, std::string_view content,
                 std::string_view extraHeader = "") {
  std::string out =
      "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
  // The extra header has to go before the blank line; after it, the text would count as content.
  if (!extraHeader.empty()) out += std::string(extraHeader) + "\r\n";
  return out + "\r\n" + std::string(content) + "\r\n";
}

// An object whose member "other" nests arrays so that the body holds depth
// levels in all, and that names an email too.
std::string nested(size_t depth) {
  // The object is one level and the arrays are the other depth - 1, so nested(3) gives
  // {"email":"a@b","other":[[]]}. The depth must be at least 1, because depth - 1 is unsigned and
  // would wrap around at 0.
  return R"({"email":"a@b","other":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Objects nested depth levels deep: {"o":{"o":...{}}}.
std::string objects(size_t depth) {
  std::string out;
  // Starts at 1 because the innermost {} is a level itself: objects(3) opens two members, adds {}
  // and closes two braces, giving {"o":{"o":{}}}.
  for (size_t i = 1; i < depth; ++i) out += R"({"o":)";
  return out + "{}" + std::string(depth - 1, '}');
}

// Runs each row through BindBody and compares the whole result, so a field bound by mistake fails
// a row as surely as a missing one.
TEST(BindBody, ByContentType) {
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  // A space and a colon may stand in a boundary only when the parameter is quoted, so this row
  // fails if the quotes are kept or the value is cut at the space.
  const std::string quotedMultipart = R"(multipart/form-data; boundary="a b:c")";
  // Must name the same boundary as the multipart content type above, or the rows that end with it
  // would no longer be closed.
  const std::string closing = "--XyZ--\r\n";

  struct Case {
    const char* name;
    std::optional<std::string> contentType;
    std::string body;
    // No value means the binding must fail. An empty Fields{} is a different outcome: success with
    // nothing bound, as for the JSON body {}.
    Want want;
  };
  // With a repeated JSON key only the last value is judged: an email of 1 followed by "a@b" binds,
  // and a password of "p" followed by null is absent. The objects row wraps objects(kMaxJSONDepth)
  // in one more object, which makes it exactly one level too deep. The row that is never closed
  // holds 4 << 20, or 4,194,304, open brackets, so the depth has to be refused while reading and
  // not after the end is found.
  const Case cases[] = {
      // JSON
      {"JSON strings taken", json, R"({"email":"ann@example.com","password":"Secret123x"})",
       Fields{{"email", "ann@example.com"}, {"password", "Secret123x"}}},
      {"JSON null counts as absent", json, R"({"email":null,"password":"p"})", Fields{{"password", "p"}}},
      {"JSON escapes decoded", json, R"({"first_name":"\u00c9va \"E\""})", Fields{{"first_name", "\u00C9va \"E\""}}},
      {"JSON number for a wanted key", json, R"({"email":"a@b","password":12345})", std::nullopt},
      {"JSON object for a wanted key", json, R"({"email":{"x":"y"}})", std::nullopt},
      {"JSON unwanted keys of any type", json, R"({"email":"a@b","n":1,"o":{"p":[1,null]},"t":true,"s":"x"})",
       Fields{{"email", "a@b"}}},
      {"JSON empty object", json, "{}", Fields{}},
      {"JSON array", json, R"(["email","a@b"])", std::nullopt},
      {"JSON string", json, R"("a@b")", std::nullopt},
      {"JSON null", json, "null", std::nullopt},
      {"JSON empty body", json, "", std::nullopt},
      {"JSON cut short", json, R"({"email":"a@b")", std::nullopt},
      {"JSON trailing garbage", json, R"({"email":"a@b"} x)", std::nullopt},
      {"JSON with charset", "application/json; charset=utf-8", R"({"email":"a@b"})", Fields{{"email", "a@b"}}},
      {"JSON type in capitals", "Application/JSON", R"({"email":"a@b"})", Fields{{"email", "a@b"}}},
      {"JSON last of a repeated key counts", json, R"({"email":1,"email":"a@b","password":"p","password":null})",
       Fields{{"email", "a@b"}}},
      {"JSON a repeated key's last value not a string", json, R"({"email":"a@b","email":[]})", std::nullopt},
      {"JSON nesting to the limit", json, nested(kMaxJSONDepth), Fields{{"email", "a@b"}}},
      {"JSON nesting past the limit", json, nested(kMaxJSONDepth + 1), std::nullopt},
      {"JSON nesting past the limit, never closed", json, R"({"other":)" + std::string(4 << 20, '['), std::nullopt},
      {"JSON objects nesting past the limit", json, R"({"email":"a@b","o":)" + objects(kMaxJSONDepth) + "}",
       std::nullopt},
      // URL-encoded
      {"form decoded", form, "email=ann%40example.com&password=a+b%2Bc&other=1",
       Fields{{"email", "ann@example.com"}, {"password", "a b+c"}}},
      {"form key decoded", form, "first%5Fname=Ann", Fields{{"first_name", "Ann"}}},
      {"form last of a repeated field", form, "email=one&email=two", Fields{{"email", "two"}}},
      {"form UTF-8 escapes", form, "first_name=%C3%89va", Fields{{"first_name", "\u00C9va"}}},
      {"form with charset", form + "; charset=UTF-8", "email=a", Fields{{"email", "a"}}},
      {"form broken escape", form, "email=a%zz", std::nullopt},
      {"form cut escape", form, "email=a%4", std::nullopt},
      {"form empty", form, "", Fields{}},
      // multipart
      {"multipart values taken, file and unwanted parts skipped", multipart,
       part("XyZ", R"(name="email")", "ann@example.com") +
           part("XyZ", R"(name="password"; filename="p.txt")", "from a file", "Content-Type: text/plain") +
           part("XyZ", R"(name="other")", "x") + part("XyZ", R"(name="first_name")", "Ann\r\nLee") + closing,
       Fields{{"email", "ann@example.com"}, {"first_name", "Ann\r\nLee"}}},
      {"multipart quoted boundary", quotedMultipart,
       part("a b:c", R"(name="email")", "a@b") + part("a b:c", "name=password", "p") + "--a b:c--",
       Fields{{"email", "a@b"}, {"password", "p"}}},
      {"multipart preamble and last of a repeated field", multipart,
       "ignored preamble\r\n" + part("XyZ", R"(name="email")", "one") + part("XyZ", R"(name="email")", "two") + closing,
       Fields{{"email", "two"}}},
      {"multipart empty value", multipart, part("XyZ", R"(name="email")", "") + closing, Fields{{"email", ""}}},
      {"multipart part of headers only", multipart,
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"password\"\r\n\r\np\r\n--XyZ--",
       Fields{{"email", ""}, {"password", "p"}}},
      {"multipart missing closing delimiter", multipart, part("XyZ", R"(name="email")", "a@b"), std::nullopt},
      {"multipart content never closed", multipart, "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na",
       std::nullopt},
      {"multipart other boundary", multipart, part("Other", R"(name="email")", "a@b") + "--Other--", std::nullopt},
      {"multipart without boundary", "multipart/form-data", part("XyZ", R"(name="email")", "a@b") + closing,
       std::nullopt},
      // others
      {"text/plain", "text/plain", R"({"email":"a@b"})", std::nullopt},
      {"no Content-Type", std::nullopt, R"({"email":"a@b"})", std::nullopt},
      {"empty Content-Type", "", "email=a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bindBody(c.contentType, c.body);
    // Rows that must fail end here, since there is no expected value to compare with below.
    if (!c.want) {
      // The text after << is evaluated only when the check fails, which is when got holds fields,
      // so got->size() is not reached on an error result.
      EXPECT_FALSE(got) << "bound " << got->size() << " fields";
      continue;
    }
    // An assertion and not an expectation, because *got is read next. It ends the whole test, so
    // later rows do not run after such a failure.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// Passes true to the helper to reach BindJSON. The form and multipart bodies here are well formed
// and use wanted keys, so it is their content type alone that gets them refused.
TEST(BindJSON, OnlyJSON) {
  auto json = bindBody("application/json; charset=utf-8", R"({"email":"a@b"})", true);
  ASSERT_TRUE(json) << json.error().Message();
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(*json, (Fields{{"email", "a@b"}}));

  EXPECT_FALSE(bindBody("application/json", R"({"email":1})", true));
  EXPECT_FALSE(bindBody("application/x-www-form-urlencoded", "email=a%40b", true));
  EXPECT_FALSE(bindBody("multipart/form-data; boundary=XyZ", part("XyZ", R"(name="email")", "a@b") + "--XyZ--", true));
  EXPECT_FALSE(bindBody(std::nullopt, R"({"email":"a@b"})", true));
}

// 2024-05-06 07:08:09 UTC, a Monday.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  // The 750 milliseconds are there on purpose: the expected texts say 07:08:09, so a fraction of a
  // second must be cut off and not rounded up to :10.
  return sys_days{year{2024} / May / 6} + hours(7) + minutes(8) + seconds(9) + milliseconds(750);
}

// Collects the Set-Cookie lines of the response in the order they were added. The values are
// copied into strings, so the result does not depend on the header staying unchanged.
std::vector<std::string> setCookies(Ctx& c) {
  std::vector<std::string> out;
  auto [first, last] = c.Res().head.equal_range(http::field::set_cookie);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

TEST(SetCookie, AttributeText) {
  Router router;
  Request req{http::verb::get, "/", 11};
  Ctx ctx{router, req, "127.0.0.1"};

  // The two flags are HttpOnly and then secure, in that order. The three cookies cover both set,
  // neither set and only the first set, so swapped flags would show in the third line.
  SetCookie(ctx, Cookie{"access_token", "a.b-c_d", "/", fixedTime(), true, true, "Lax"});
  SetCookie(ctx, Cookie{"is_authenticated", "true", "/", fixedTime(), false, false, "Lax"});
  // An expiry in the past is how a browser is told to drop a cookie. The empty value must still
  // leave "refresh_token=" in the text, and one hour earlier gives 06:08:09.
  SetCookie(ctx, Cookie{"refresh_token", "", "/", fixedTime() - std::chrono::hours(1), true, false, "Lax"});

  // Three calls must leave three lines in call order: a later cookie is added beside the earlier
  // ones and does not replace them.
  EXPECT_EQ(setCookies(ctx), (std::vector<std::string>{
                                 "access_token=a.b-c_d; expires=Mon, 06 May 2024 07:08:09 GMT; path=/; HttpOnly; "
                                 "secure; SameSite=Lax",
                                 "is_authenticated=true; expires=Mon, 06 May 2024 07:08:09 GMT; path=/; SameSite=Lax",
                                 "refresh_token=; expires=Mon, 06 May 2024 06:08:09 GMT; path=/; HttpOnly; "
                                 "SameSite=Lax",
                             }));
}

TEST(SetCookie, ValueCannotEndTheHeaderOrAddAttributes) {
  Router router;
  Request req{http::verb::get, "/", 11};
  Ctx ctx{router, req, "127.0.0.1"};

  // The value holds a line break, spaces, semicolons, a comma, quotes and a backslash. These are
  // dropped and the other characters stay, so "1; Domain" becomes "1Domain" and remains part of
  // the value.
  SetCookie(ctx, Cookie{"oauth_state", "ab\r\nSet-Cookie: x=1; Domain=evil.example,\"q\" \\z", "/", fixedTime(), true,
                        false, "Lax"});

  auto lines = setCookies(ctx);
  // Exactly one line shows that the line break did not start a second header, and it makes reading
  // lines[0] below valid.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "oauth_state=abSet-Cookie:x=1Domain=evil.exampleqz; expires=Mon, 06 May 2024 07:08:09 GMT; path=/; "
            "HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace korvo::web
