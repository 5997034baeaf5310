// Sign-in through the running server: the flows of a password account from
// registration to reset with the mail arriving at a real SMTP server, the
// access guard, the cookies, and interoperability of the tokens and hashes
// with independent implementations (python3-jwt, python3-bcrypt).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "../support/overlapping.hpp"
#include "database_suite.hpp"
#include "service/authService/auth.hpp"
#include "utils/jwt/jwt.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

// The suite's server signs its tokens with this key and the interoperability test hands the same
// text to python3-jwt, so a token from either side verifies on the other only while both use this
// constant.
constexpr const char* kSecret = "e2e-signing-key";
// The default for both account() and login(), and also sent to registration, where the tests
// expect 201, so it has to meet the server's own password rules.
constexpr const char* kPassword = "Correct1Horse";
// Passed to the server as APP_BASE_URL and then looked for in the mails. The links are only
// compared as text and never opened, so no host of this name has to exist.
constexpr const char* kBaseURL = "http://front.test";

std::string tokenInLink(const std::string& mail, std::string_view path) {
  // The link must carry one lower-case path segment, the language, between the base and the path,
  // then 64 lower-case hex digits. Without a match the result is empty, which callers catch by
  // asserting a length of 64.
  std::smatch m;
  std::regex link(std::string(kBaseURL) + "/[a-z]+/" + std::string(path) + "\\?token=([0-9a-f]{64})");
  return std::regex_search(mail, m, link) ? m[1].str() : "";
}

// Every Set-Cookie of a reply, by cookie name.
std::map<std::string, std::string> cookies(const Reply& reply) {
  std::map<std::string, std::string> out;
  // The key is the text before the first '=' and the value is the whole line with its attributes.
  // A name set twice keeps its last line and counts once, so the size checks count distinct names.
  for (const auto& line : reply.Values("set-cookie")) out[line.substr(0, line.find('='))] = line;
  return out;
}

std::string cookieValue(const std::string& setCookie) {
  // For "a=b; path=/" the '=' is at 1 and the ';' at 3, so one character, "b", is taken. Without a
  // ';' the length wraps to a huge number and substr stops at the end. An empty line, as
  // operator[] gives for a cookie that was not set, yields an empty value.
  auto eq = setCookie.find('=');
  return setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
}

// Runs a command and returns its standard output without the final line end.
std::string run(const std::string& command) {
  std::string out;
  // The command goes through the shell, so callers put their arguments in single quotes. Only
  // standard output is read and the exit status is not looked at: a command that fails shows
  // itself by empty or unexpected output.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Parsing without exceptions turns a body that is not JSON into a discarded value. It is no object
// and equals no object, so the calling test reports a failed expectation with the body instead of
// ending in a parse error.
json bodyOf(const Reply& reply) { return json::parse(reply.body, nullptr, false); }

constexpr auto overlapping = &test::Overlapping;

int countOf(const std::vector<int>& statuses, int status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

// A hash of the cost the server gives new passwords, so that checking it
// takes as long as for a real account.
std::string realHash(const std::string& password) {
  return bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost).value_or("");
}

class Auth : public DatabaseSuite<Auth> {
 public:
  static bool Prepare() { return NoTranslations() && Languages(); }
  // Google sign-in is on: its first step is open to all.
  static std::vector<std::string> Env() { return SuiteEnv(kSecret, {"OAUTH_GOOGLE_CLIENT_ID=auth-client"}); }
  // Sign-in with the key, mail to the test mail server, links to kBaseURL, and extra.
  // All of the suite is one client, which mails and fails more than a
  // client's budgets allow; those have suites of their own.
  static std::vector<std::string> SuiteEnv(const std::string& secret, const std::vector<std::string>& extra) {
    return SignInEnv(secret) + MailEnv() + NoMailBudgets() +
           std::vector<std::string>{std::string("APP_BASE_URL=") + kBaseURL, "AUTH_LOGIN_CLIENT_MAX_FAILURES=0"} +
           extra;
  }

 protected:
  static Reply call(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string headers = "") {
    // A request without a body gets no Content-Type, as in the refresh and logout calls that carry
    // only a cookie. Tests that need another type, or none with a body, call Send directly.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return Send(Port(), method, target, body, headers);
  }
  static Reply post(std::string_view path, const json& body, std::string headers = "") {
    // dump() throws on strings that are not UTF-8, so this helper can carry only valid text; a
    // test that needs raw bytes has to build a form instead.
    return call("POST", "/api/v1/public/auth" + std::string(path), body.dump(), std::move(headers));
  }
  // This route stands behind the guard and returns the signed-in user, so its status tells whether
  // the given credential was accepted.
  static Reply me(const std::string& headers) { return call("GET", "/api/v1/public/auth/me", "", headers); }

  // The newest message of the test mail server to the address.
  static std::optional<std::string> mailTo(std::string_view address) { return MailTo(address); }
  // How many messages of the test mail server went to the address.
  static int mailsTo(std::string_view address) { return MailsWith("To: " + std::string(address) + "\r\n"); }
  static void exec(std::string_view sql, const std::vector<db::Param>& params = {}) { Exec(sql, params); }
  static std::uint64_t account(const std::string& email, std::optional<std::string> hash = std::nullopt) {
    return InsertAccount(email, kPassword, std::move(hash));
  }
  static json login(const std::string& email, const std::string& password = kPassword) {
    Reply reply = post("/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return bodyOf(reply);
  }
  // A registration of the address with kPassword and the names A B.
  static Reply registerAs(const std::string& email) {
    return post("/register", {{"email", email},
                              {"password", kPassword},
                              {"confirm_password", kPassword},
                              {"first_name", "A"},
                              {"last_name", "B"}});
  }
};

TEST_F(Auth, PasswordAccountFromRegistrationToReset) {
  ASSERT_FALSE(MailEnv().empty()) << "KORVO_TEST_SMTP_PORT and KORVO_TEST_SMTP_DIR must name the test mail server";
  const std::string email = "flow@shop.test";
  // A row left by an earlier run would make the registration answer 409 instead of 201.
  exec("DELETE FROM korvo_customers WHERE email = ?", {email});

  Reply registered = post("/register", {{"email", email},
                                        {"password", kPassword},
                                        {"confirm_password", kPassword},
                                        {"first_name", "Flo"},
                                        {"last_name", "Wu"},
                                        {"lang", "pl"}});
  ASSERT_EQ(registered.status, 201) << registered.body;
  // Registering alone signs nobody in: the cookies may come only after the link in the mail has
  // been used.
  EXPECT_TRUE(cookies(registered).empty());
  auto mail = mailTo(email);
  ASSERT_TRUE(mail) << "no verification mail";
  std::string verification = tokenInLink(*mail, "verify-email");
  ASSERT_EQ(verification.size(), 64u) << *mail;
  // The language given at registration must reach the link. tokenInLink accepts any language
  // segment, so "pl" needs this check of its own.
  EXPECT_NE(mail->find(std::string(kBaseURL) + "/pl/verify-email?token="), std::string::npos);

  // Not confirmed yet: the state is examined before the password.
  EXPECT_EQ(post("/login", {{"email", email}, {"password", "wrong"}}).status, 400);

  Reply completed = post("/complete-registration", {{"token", verification}});
  ASSERT_EQ(completed.status, 201) << completed.body;
  json signedIn = bodyOf(completed);
  EXPECT_EQ(signedIn["token_type"], "Bearer");
  // In seconds, so 15 minutes; the interoperability test finds the same 900 between the token's
  // iat and exp claims.
  EXPECT_EQ(signedIn["expires_in"], 900);
  EXPECT_EQ(signedIn["user"]["email"], email);
  EXPECT_EQ(signedIn["user"]["username"], "");
  EXPECT_TRUE(mailTo("admin@shop.test")) << "no notice to the administrator";
  // The verification token works once; using the same link again is refused.
  EXPECT_EQ(post("/complete-registration", {{"token", verification}}).status, 400);

  json session = login(email);
  std::string bearer = "Authorization: Bearer " + session["access_token"].get<std::string>() + "\r\n";
  Reply profile = me(bearer);
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(bodyOf(profile)["user"]["first_name"], "Flo");

  // Each refresh hands out a new token; the one it replaced is dead.
  Reply loggedIn = post("/login", {{"email", email}, {"password", kPassword}});
  std::string refresh = cookieValue(cookies(loggedIn)["refresh_token"]);
  // Two rounds show that a token obtained by refreshing can itself be refreshed. The second round
  // also uses the new token after the old one was presented again and refused, so that refusal
  // must not revoke the successor.
  for (int i = 0; i < 2; ++i) {
    Reply rotated = call("POST", "/api/v1/public/auth/refresh", "", "Cookie: refresh_token=" + refresh + "\r\n");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    std::string next = cookieValue(cookies(rotated)["refresh_token"]);
    EXPECT_NE(next, refresh);
    EXPECT_EQ(post("/refresh", {{"refresh_token", refresh}}).status, 401);
    refresh = next;
  }
  Reply loggedOut = call("POST", "/api/v1/public/auth/logout", "", "Cookie: refresh_token=" + refresh + "\r\n");
  EXPECT_EQ(loggedOut.status, 200);
  // Logout has to end the token on the server, not merely clear the cookies: the value kept here
  // is sent once more and must be refused.
  EXPECT_EQ(post("/refresh", {{"refresh_token", refresh}}).status, 401);

  ASSERT_EQ(post("/forgot-password", {{"email", email}}).status, 200);
  mail = mailTo(email);
  // If the reset mail had not arrived, the newest mail would still be the verification mail. Its
  // link has another path, so tokenInLink returns an empty string and the length check below
  // fails.
  std::string reset = mail ? tokenInLink(*mail, "reset-password") : "";
  ASSERT_EQ(reset.size(), 64u) << mail.value_or("no reset mail");
  EXPECT_NE(mail->find(std::string(kBaseURL) + "/pl/reset-password?token="), std::string::npos);
  Reply resetDone = post("/reset-password", {{"token", reset}, {"password", "Another2Horse"}});
  ASSERT_EQ(resetDone.status, 200) << resetDone.body;
  // The reset must replace the old password, not add a second one that works.
  EXPECT_EQ(post("/login", {{"email", email}, {"password", kPassword}}).status, 401);
  login(email, "Another2Horse");
}

TEST_F(Auth, TheGuardReadsOneCredentialAndChecksTheAccount) {
  exec("DELETE FROM korvo_customers WHERE email LIKE 'guard-%'");
  std::uint64_t activeID = account("guard-active@shop.test");
  std::string token = login("guard-active@shop.test")["access_token"];
  std::uint64_t inactiveID = account("guard-inactive@shop.test");
  std::string inactiveToken = login("guard-inactive@shop.test")["access_token"];
  // Each token is issued while its account is in order and the row is changed afterwards. The
  // guard therefore has to look up the account as it is now; the token alone would still be valid.
  // The same order is used for the unverified and the deleted account below.
  exec("UPDATE korvo_customers SET is_active = 0 WHERE id = ?", {inactiveID});
  std::uint64_t unverifiedID = account("guard-unverified@shop.test");
  std::string unverifiedToken = login("guard-unverified@shop.test")["access_token"];
  exec("UPDATE korvo_customers SET email_verified = 0 WHERE id = ?", {unverifiedID});
  std::uint64_t deletedID = account("guard-deleted@shop.test");
  std::string deletedToken = login("guard-deleted@shop.test")["access_token"];
  exec("UPDATE korvo_customers SET deleted_at = NOW() WHERE id = ?", {deletedID});
  const std::string cookie = "Cookie: access_token=" + token + "\r\n";

  struct Case {
    std::string headers;
    int status;
    std::string error;  // empty: passed
  };
  // The third case has a valid cookie beside a malformed header and still fails: a header that is
  // present decides alone, with no fallback. The scheme is case-sensitive and followed by exactly
  // one space and one token. An empty cookie counts as no token, and a deleted account gets 401
  // where an inactive one gets 403. An unconfirmed address does not stop a token already issued.
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + token + "\r\n", 200, ""},
      {cookie, 200, ""},
      {"Authorization: bearer " + token + "\r\n" + cookie, 401, "invalid authorization header format"},
      {"Authorization: Bearer  " + token + "\r\n", 401, "invalid authorization header format"},
      {"Authorization: Bearer " + token + " more\r\n", 401, "invalid authorization header format"},
      {"Authorization: Bearer\r\n", 401, "invalid authorization header format"},
      {"", 401, "authorization token required"},
      {"Cookie: access_token=\r\n", 401, "authorization token required"},
      {"Authorization: Bearer not.a.token\r\n", 401, "invalid or expired token"},
      {"Authorization: Bearer " + token + "x\r\n", 401, "invalid or expired token"},
      {"Authorization: Bearer " + deletedToken + "\r\n", 401, "user not found"},
      {"Authorization: Bearer " + inactiveToken + "\r\n", 403, "user account is inactive"},
      {"Authorization: Bearer " + unverifiedToken + "\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    Reply reply = me(c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers << reply.body;
    if (c.error.empty()) {
      EXPECT_TRUE(bodyOf(reply)["user"].is_object()) << reply.body;
    } else {
      // The whole object is compared, so a reply that added any further field to the error would
      // fail too.
      EXPECT_EQ(bodyOf(reply), json({{"error", c.error}})) << c.headers;
    }
  }
  json user = bodyOf(me("Authorization: Bearer " + token + "\r\n"))["user"];
  // Also a comparison of the complete object: a new field in the profile, such as one that should
  // stay internal, breaks this test. The names and language are those InsertAccount gives its
  // rows.
  EXPECT_EQ(user, json({{"user_id", activeID},
                        {"email", "guard-active@shop.test"},
                        {"username", ""},
                        {"role", "user"},
                        {"first_name", "Ann"},
                        {"last_name", "Lee"},
                        {"lang", "en"}}));

  // The guard stands on the whole group behind the open routes and on the
  // restricted group; the open routes never meet it.
  EXPECT_EQ(bodyOf(call("GET", "/api/v1/public/auth/unknown")), json({{"error", "authorization token required"}}));
  EXPECT_EQ(call("GET", "/api/v1/restricted/anything").status, 401);
  // No route exists at this path, so 404 shows that the request got past the guard, while the line
  // above shows that without a token the caller learns only 401.
  EXPECT_EQ(call("GET", "/api/v1/restricted/anything", "", "Authorization: Bearer " + token + "\r\n").status, 404);
  // The guard would answer this malformed header with 401, so the 200 proves that login does not
  // pass through it.
  Reply open = post("/login", {{"email", "guard-active@shop.test"}, {"password", kPassword}}, "Authorization: x\r\n");
  EXPECT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(call("GET", "/api/v1/public/auth/google").status, 303);
}

TEST_F(Auth, RequestChecksComeBeforeTheService) {
  struct Case {
    std::string path;
    std::string contentType;
    std::string body;
    int status;
  };
  // A wrong content type, a missing field and a number in place of a string all end in 400. The
  // 401 cases have passed those checks and failed in the service, which shows that forms are
  // accepted as well as JSON. An unknown address at forgot-password gets 200, so the reply does
  // not tell whether an account exists.
  const std::vector<Case> cases = {
      {"/login", "text/plain", "email=a&password=b", 400},
      {"/login", "", "{}", 400},
      {"/login", "application/json", "{\"email\":\"a@b\"}", 400},
      {"/login", "application/json", "{\"email\":5,\"password\":\"x\"}", 400},
      {"/login", "application/x-www-form-urlencoded", "email=nobody%40shop.test&password=x", 401},
      {"/register", "application/json", "{\"email\":\"\",\"first_name\":\"\"}", 400},
      {"/register", "application/json", "{\"first_name\":\"A\",\"last_name\":\"B\",\"email\":\"x@y\"}", 400},
      {"/complete-registration", "application/json", "{}", 400},
      {"/complete-registration", "application/json", "{\"token\":\"nope\"}", 400},
      {"/forgot-password", "application/json", "{}", 400},
      {"/forgot-password", "application/json", "{\"email\":\"nobody@shop.test\"}", 200},
      {"/reset-password", "application/json", "{\"token\":\"t\"}", 400},
      {"/reset-password", "application/json", "{\"token\":\"t\",\"password\":\"p\"}", 400},
      {"/refresh", "application/json", "{}", 400},
      {"/refresh", "application/json", "{\"refresh_token\":\"unknown\"}", 401},
  };
  for (const Case& c : cases) {
    // With an empty type the header is left out altogether, which is a case of its own. Send is
    // used because post would add the JSON type.
    std::string headers = c.contentType.empty() ? "" : "Content-Type: " + c.contentType + "\r\n";
    Reply reply = Send(Port(), "POST", "/api/v1/public/auth" + c.path, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " " << reply.body;
    EXPECT_TRUE(bodyOf(reply).is_object()) << reply.body;
  }
  // The name check comes first.
  EXPECT_EQ(bodyOf(post("/register", {{"email", ""}, {"first_name", ""}}))["error"],
            "error.err_first_last_name_required");
  // A known address gets the same answer as an unknown one.
  exec("DELETE FROM korvo_customers WHERE email = 'known-forgot@shop.test'");
  account("known-forgot@shop.test");
  // The bodies are compared with each other and not with a fixed text, so the wording may change
  // as long as both addresses get the same.
  EXPECT_EQ(post("/forgot-password", {{"email", "known-forgot@shop.test"}}).body,
            post("/forgot-password", {{"email", "unknown-forgot@shop.test"}}).body);
}

// A value longer than its column, or not UTF-8, is refused naming the field,
// and no account is made.
TEST_F(Auth, RegistrationRefusesValuesThatDoNotFitTheirColumns) {
  const std::string email = "fit-check@shop.test";
  exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  struct Case {
    std::string field, value;
  };
  const Case cases[] = {
      {"lang", "en-GB-oxend"},
      {"lang", std::string(300, 'x')},
      {"first_name", std::string(101, 'A')},
      {"last_name", "L\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    json body = {{"email", email},      {"password", kPassword}, {"confirm_password", kPassword},
                 {"first_name", "Ann"}, {"last_name", "Lee"},    {"lang", "en"}};
    // Raw bytes that are not UTF-8 can only come in a form.
    std::string form;
    for (const auto& [key, value] : body.items()) {
      const std::string text = key == c.field ? c.value : value.get<std::string>();
      std::string escaped;
      for (unsigned char ch : text) escaped += fmt::format("%{:02X}", ch);
      form += (form.empty() ? "" : "&") + key + "=" + escaped;
    }
    Reply reply = Send(Port(), "POST", "/api/v1/public/auth/register", form,
                       "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(bodyOf(reply), json({{"error", "error.err_value_does_not_fit: " + c.field}}));
  }
  auto rows = db_->Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->affectedRows, 0u);
}

TEST_F(Auth, CookiesOfSignInRefreshAndLogout) {
  exec("DELETE FROM korvo_customers WHERE email = 'cookies@shop.test'");
  account("cookies@shop.test");
  Reply loggedIn = post("/login", {{"email", "cookies@shop.test"}, {"password", kPassword}});
  ASSERT_EQ(loggedIn.status, 200) << loggedIn.body;
  auto set = cookies(loggedIn);
  ASSERT_EQ(set.size(), 3u);
  std::regex attrs(
      R"(^([a-z_]+)=([^;]*); expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT; path=/(; HttpOnly)?; SameSite=Lax$)");
  for (const auto& [name, line] : set) {
    EXPECT_TRUE(std::regex_match(line, attrs)) << line;
    EXPECT_EQ(line.find("HttpOnly") != std::string::npos, name != "is_authenticated") << line;
  }
  EXPECT_EQ(cookieValue(set["is_authenticated"]), "1");
  EXPECT_EQ(cookieValue(set["access_token"]), bodyOf(loggedIn)["access_token"]);

  // A cookie wins over the body; a failed refresh expires all three.
  std::string refresh = cookieValue(set["refresh_token"]);
  Reply rotated = post("/refresh", {{"refresh_token", "unknown"}}, "Cookie: refresh_token=" + refresh + "\r\n");
  EXPECT_EQ(rotated.status, 200) << rotated.body;
  // (An unknown token: the one just rotated is refused within the reuse
  // interval without touching the cookies, which another tab has renewed.)
  for (const std::string& headers : {std::string("Cookie: refresh_token=unknown\r\n"), std::string()}) {
    Reply refused =
        headers.empty() ? call("POST", "/api/v1/public/auth/logout") : post("/refresh", json::object(), headers);
    EXPECT_EQ(refused.status, headers.empty() ? 200 : 401);
    auto cleared = cookies(refused);
    ASSERT_EQ(cleared.size(), 3u) << refused.body;
    for (const auto& [name, line] : cleared) {
      EXPECT_EQ(cookieValue(line), "") << line;
      EXPECT_TRUE(std::regex_match(line, attrs)) << line;
    }
  }
  // Without any token the cookies stay as they are.
  EXPECT_TRUE(cookies(post("/refresh", json::object())).empty());
}

TEST_F(Auth, TokensAndHashesInteroperateWithOtherImplementations) {
  exec("DELETE FROM korvo_customers WHERE email LIKE 'interop-%'");
  // A hash made by python3-bcrypt ($2b$) signs in.
  std::string theirs =
      run(fmt::format("/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), "
                      "bcrypt.gensalt(10)).decode())' '{}'",
                      kPassword));
  ASSERT_TRUE(theirs.starts_with("$2b$10$")) << theirs;
  std::uint64_t id = account("interop-py@shop.test", theirs);
  json session = login("interop-py@shop.test");
  std::string ours = session["access_token"];

  // Our token verifies with python3-jwt, claims and all.
  std::string claims =
      run(fmt::format("/usr/bin/python3 -c 'import jwt,sys,json; print(json.dumps(jwt.decode(sys.argv[1], sys.argv[2], "
                      "algorithms=[\"HS256\"])))' '{}' '{}'",
                      ours, SigningKey(kSecret)));
  json decoded = json::parse(claims, nullptr, false);
  EXPECT_EQ(decoded["user_id"], id) << claims;
  EXPECT_EQ(decoded["customer_role"], "user");
  EXPECT_EQ(decoded["exp"].get<std::int64_t>() - decoded["iat"].get<std::int64_t>(), 900);

  // A token python3-jwt signs with the same secret passes the guard; with another secret it does not.
  for (auto [secret, status] : {std::pair{SigningKey(kSecret), 200}, std::pair{SigningKey("other"), 401}}) {
    std::string token = run(fmt::format(
        "/usr/bin/python3 -c 'import jwt,sys,time; print(jwt.encode({{\"user_id\": int(sys.argv[1]), \"exp\": "
        "int(time.time()) + 600}}, sys.argv[2], algorithm=\"HS256\"))' {} '{}'",
        id, secret));
    EXPECT_EQ(me("Authorization: Bearer " + token + "\r\n").status, status) << token;
  }

  // The hash that registration stores verifies with python3-bcrypt.
  ASSERT_EQ(post("/register", {{"email", "interop-ours@shop.test"},
                               {"password", kPassword},
                               {"confirm_password", kPassword},
                               {"first_name", "O"},
                               {"last_name", "U"}})
                .status,
            201);
  auto row =
      db_->First("SELECT password, lang FROM korvo_customers WHERE email = ?", {std::string("interop-ours@shop.test")});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Text(0).starts_with("$2a$10$")) << row->Text(0);
  EXPECT_EQ(row->Text(1), "en");
  EXPECT_EQ(run(fmt::format("/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.checkpw(sys.argv[1].encode(), "
                            "sys.argv[2].encode()))' '{}' '{}'",
                            kPassword, row->Text(0))),
            "True");
}

TEST_F(Auth, RepeatedWrongPasswordsLockTheAddressOut) {
  exec("DELETE FROM korvo_customers WHERE email IN ('guessed@shop.test', 'bystander@shop.test')");
  account("guessed@shop.test");
  account("bystander@shop.test");
  // Unknown and known addresses count alike, so the answer tells nothing.
  for (const char* email : {"guessed@shop.test", "nobody-guessed@shop.test"}) {
    // The ten failures are the whole budget. The next attempt uses the right password and still
    // gets 429, so a locked address is refused before its password could make a difference.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(post("/login", {{"email", email}, {"password", "Wrong1Password"}}).status, 401) << email << " " << i;
    }
    Reply locked = post("/login", {{"email", email}, {"password", kPassword}});
    EXPECT_EQ(locked.status, 429) << email << locked.body;
    EXPECT_EQ(bodyOf(locked), json({{"error", "error.err_too_many_attempts"}}));
    // A missing header becomes 0 and fails the lower bound. The wait is counted from earlier
    // attempts, so it is somewhat below the full 900 seconds; the bound of 800 leaves room for a
    // slow run.
    int retry = std::stoi(locked.Header("retry-after").value_or("0"));
    EXPECT_GT(retry, 800) << "about the 15-minute window";
    EXPECT_LE(retry, 900);
    EXPECT_TRUE(cookies(locked).empty());
  }
  // Letter case makes no new address; other addresses are not touched.
  EXPECT_EQ(post("/login", {{"email", "GUESSED@shop.test"}, {"password", kPassword}}).status, 429);
  login("bystander@shop.test");
}

TEST_F(Auth, OverlappingUsesOfATokenOrOfTheResetSpacingSucceedOnce) {
  ASSERT_FALSE(MailEnv().empty()) << "KORVO_TEST_SMTP_PORT and KORVO_TEST_SMTP_DIR must name the test mail server";
  exec("DELETE FROM korvo_customers WHERE email LIKE 'once-%'");
  std::uint64_t id = account("once-reset@shop.test");
  for (int round = 0; round < 4; ++round) {
    std::string token = "once-reset-" + std::to_string(round);
    exec(
        "UPDATE korvo_customers SET password_reset_token = ?, password_reset_expires = NOW() + INTERVAL 1 HOUR "
        "WHERE id = ?",
        {authService::hashToken(token), id});
    auto statuses = overlapping(20, [&](int i) {
      Reply reply = post("/reset-password", {{"token", token}, {"password", "Winner1Password" + std::to_string(i)}});
      if (reply.status == 400) {
        EXPECT_EQ(bodyOf(reply)["error"], "error.err_invalid_reset_token");
      }
      return reply.status;
    });
    EXPECT_EQ(countOf(statuses, 200), 1) << "round " << round;
    EXPECT_EQ(countOf(statuses, 400), 19) << "round " << round;
  }

  for (int round = 0; round < 4; ++round) {
    exec("DELETE FROM korvo_customers WHERE email = 'once-verify@shop.test'");
    std::string token = "once-verify-" + std::to_string(round);
    exec(
        "INSERT INTO korvo_customers (email, password, first_name, last_name, email_verification_token, "
        "email_verification_expires) VALUES ('once-verify@shop.test', 'hash', 'Ver', 'Ify', ?, "
        "NOW() + INTERVAL 1 DAY)",
        {authService::hashToken(token)});
    auto statuses = overlapping(20, [&](int) { return post("/complete-registration", {{"token", token}}).status; });
    EXPECT_EQ(countOf(statuses, 201), 1) << "round " << round;
    EXPECT_EQ(countOf(statuses, 400), 19) << "round " << round;
    EXPECT_EQ(db_->First("SELECT COUNT(*) FROM korvo_refresh_tokens t JOIN korvo_customers c ON c.id = t.customer_id "
                         "WHERE c.email = 'once-verify@shop.test'")
                  ->Uint(0),
              1u)
        << "one sign-in";
  }

  // The hour between two reset mails lets one of 20 overlapping requests through.
  for (int round = 0; round < 3; ++round) {
    exec("UPDATE korvo_customers SET last_password_reset_request = NULL WHERE id = ?", {id});
    int before = mailsTo("once-reset@shop.test");
    auto statuses = overlapping(20, [&](int) {
      return post("/forgot-password", {{"email", "once-reset@shop.test"}}).status;
    });
    EXPECT_EQ(countOf(statuses, 200), 20);
    Eventually([&] { return mailsTo("once-reset@shop.test") != before; }, 10s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(mailsTo("once-reset@shop.test"), before + 1) << "round " << round;
  }
}

TEST_F(Auth, AnAddressMatchesOnlyItselfAndOddAddressesAreRefused) {
  ASSERT_FALSE(MailEnv().empty()) << "KORVO_TEST_SMTP_PORT and KORVO_TEST_SMTP_DIR must name the test mail server";
  exec(
      "DELETE FROM korvo_customers WHERE email LIKE '%ann@shop.test%' OR email LIKE '%nn@shop.test%' OR "
      "email LIKE '%new@shop.test%' OR email LIKE 'x@shop.test%' OR email LIKE 'a%b@shop.test'");
  account("ann@shop.test");
  // Spellings that the table's collation takes for Ann's address open nothing;
  // letter case is the same address.
  for (const std::string email : {"ann@shop.test ", " ann@shop.test", "ann@shop.test\t", "\u00e1nn@shop.test"}) {
    Reply reply = post("/login", {{"email", email}, {"password", kPassword}});
    EXPECT_EQ(reply.status, 401) << "[" << email << "] " << reply.body;
  }
  login("ANN@shop.test");
  EXPECT_EQ(registerAs("Ann@shop.test").status, 409);
  int annMails = mailsTo("ann@shop.test");
  int notifyMails = MailsWith("NOTIFY");
  EXPECT_EQ(post("/forgot-password", {{"email", "ann@shop.test "}}).status, 200);

  const std::string refused[] = {" new@shop.test",
                                 "new@shop.test\t",
                                 "new@shop.test ",
                                 "a b@shop.test",
                                 "a,b@shop.test",
                                 "a;b@shop.test",
                                 "a\\b@shop.test",
                                 "a\"b@shop.test",
                                 "a<b@shop.test",
                                 "a\x01"
                                 "b@shop.test",
                                 "new@shop.test\u00a0",
                                 "a\u0085b@shop.test",
                                 "x@shop.test> NOTIFY=NEVER ORCPT=rfc822;a@b"};
  for (const std::string& email : refused) {
    Reply reply = registerAs(email);
    EXPECT_EQ(reply.status, 400) << "[" << email << "] " << reply.body;
    EXPECT_EQ(bodyOf(reply)["error"], "error.err_invalid_email") << email;
  }
  EXPECT_EQ(db_->First("SELECT COUNT(*) FROM korvo_customers WHERE email LIKE '%new@shop.test%' OR "
                       "email LIKE 'x@shop.test%' OR email LIKE 'a%b@shop.test'")
                ->Uint(0),
            0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(MailsWith("NOTIFY"), notifyMails) << "no address reached a mail or an SMTP command";
  EXPECT_EQ(mailsTo("ann@shop.test"), annMails) << "a reset asked for another spelling sends nothing";
}

// Addresses that are no mailbox a mail server takes: registration refuses
// them, and an account stored with one before opens nothing and gets no mail.
TEST_F(Auth, AddressesNoMailServerTakesAreRefusedAndOpenNothing) {
  const std::string refused[] = {"ann(x)@shop.test", "a@b@shop.test", "ann@", "@shop.test", "ann:x@shop.test"};
  for (const std::string& email : refused) exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  for (const std::string& email : refused) {
    Reply reply = registerAs(email);
    EXPECT_EQ(reply.status, 400) << "[" << email << "] " << reply.body;
    EXPECT_EQ(bodyOf(reply)["error"], "error.err_invalid_email") << email;
    EXPECT_FALSE(db_->First("SELECT id FROM korvo_customers WHERE email = ?", {email})) << email;
  }
  // A quoted local part is a mailbox.
  exec("DELETE FROM korvo_customers WHERE email = ?", {std::string("\"ann x\"@shop.test")});
  EXPECT_EQ(registerAs("\"ann x\"@shop.test").status, 201);

  const std::string stored = "ann(x)@shop.test";
  account(stored);
  int mails = mailsTo(stored);
  EXPECT_EQ(post("/login", {{"email", stored}, {"password", kPassword}}).status, 401);
  EXPECT_EQ(post("/forgot-password", {{"email", stored}}).status, 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mailsTo(stored), mails) << "no reset mail for an address no server takes";
  exec("DELETE FROM korvo_customers WHERE email = ?", {stored});
}

TEST_F(Auth, NoSpellingOfAnAddressGetsAFreshBudget) {
  exec("DELETE FROM korvo_customers WHERE email LIKE '%spelled@shop.test%'");
  account("spelled@shop.test");
  // Exactly the ten failures that use up the budget; the right password is then refused, which
  // proves the lock before the other spellings are tried.
  for (int i = 0; i < 10; ++i) post("/login", {{"email", "spelled@shop.test"}, {"password", "Wrong1Password"}});
  ASSERT_EQ(post("/login", {{"email", "spelled@shop.test"}, {"password", kPassword}}).status, 429);
  for (const std::string email : {"Spelled@shop.test", "spelled@shop.test ", "spelled@shop.test  ",
                                  "sp\u00e9lled@shop.test", "spelled@shop.test\t"}) {
    int status = post("/login", {{"email", email}, {"password", kPassword}}).status;
    // A spelling may share the locked count, giving 429, or belong to no account, giving 401. What
    // must not happen is a 200 for the right password.
    EXPECT_TRUE(status == 429 || status == 401) << "[" << email << "] " << status;
  }
}

TEST_F(Auth, OverlappingWrongLoginsRunAtMostTheLimitOfPasswordChecks) {
  for (int round = 0; round < 3; ++round) {
    std::string email = "inflight-" + std::to_string(round) + "@shop.test";
    exec("DELETE FROM korvo_customers WHERE email = ?", {email});
    // A hash of the real cost makes each check slow enough for the 100 requests to overlap; with a
    // cheap one they might run nearly one after another.
    account(email, realHash(kPassword));
    auto statuses = overlapping(100, [&](int) {
      Reply reply = post("/login", {{"email", email}, {"password", "Wrong1Password"}});
      if (reply.status == 429) {
        EXPECT_TRUE(reply.Header("retry-after"));
      }
      return reply.status;
    });
    // Exactly ten passwords may be checked although many requests arrive before the first check is
    // done. An attempt therefore has to be counted before its check: counting only finished
    // failures would let more than ten through.
    EXPECT_EQ(countOf(statuses, 401), 10) << "round " << round;
    EXPECT_EQ(countOf(statuses, 429), 90) << "round " << round;
  }
}

TEST_F(Auth, PasswordsThatBcryptWouldCutAreRefused) {
  exec("DELETE FROM korvo_customers WHERE email IN ('long@shop.test', 'nul@shop.test')");
  const std::string long72 = "Long1" + std::string(67, 'x');
  ASSERT_EQ(long72.size(), 72u);
  InsertAccount("long@shop.test", long72);
  login("long@shop.test", long72);
  for (const std::string& longer : {long72 + "y", long72 + "anything at all"}) {
    Reply reply = post("/login", {{"email", "long@shop.test"}, {"password", longer}});
    EXPECT_EQ(reply.status, 401) << reply.body;
  }
  const std::string withNul = std::string("Secret1234") + '\0' + "more";
  Reply registered = post("/register", {{"email", "nul@shop.test"},
                                        {"password", withNul},
                                        {"confirm_password", withNul},
                                        {"first_name", "N"},
                                        {"last_name", "Ul"}});
  EXPECT_EQ(registered.status, 400) << registered.body;
  EXPECT_EQ(bodyOf(registered)["error"], "error.err_invalid_password");
  std::uint64_t id = InsertAccount("nul@shop.test", kPassword);
  exec(
      "UPDATE korvo_customers SET password_reset_token = ?, password_reset_expires = NOW() + INTERVAL 1 HOUR "
      "WHERE id = ?",
      {authService::hashToken("nul-reset"), id});
  Reply reset = post("/reset-password", {{"token", "nul-reset"}, {"password", withNul}});
  EXPECT_EQ(reset.status, 400) << reset.body;
  EXPECT_EQ(bodyOf(reset)["error"], "error.err_invalid_password");
}

TEST_F(Auth, TheGuardRefusesAnOddSignatureTextAndDeepPayloads) {
  exec("DELETE FROM korvo_customers WHERE email = 'jwt-odd@shop.test'");
  std::uint64_t id = account("jwt-odd@shop.test");
  std::string token = login("jwt-odd@shop.test")["access_token"];
  auto meWith = [](const std::string& t) { return me("Authorization: Bearer " + t + "\r\n").status; };
  ASSERT_EQ(meWith(token), 200);
  // The 43 characters of a 32-byte signature carry two bits that no byte uses.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t last = kAlphabet.find(token.back());
  ASSERT_EQ(last & 3, 0u);
  std::string odd = token;
  odd.back() = kAlphabet[last | 1];
  EXPECT_EQ(meWith(odd), 401);

  // Nested arrays in the payload: 64 levels with the object itself pass, more do not.
  auto nested = [&](int depth) {
    auto levels = static_cast<size_t>(depth - 1);
    std::string inner = std::string(levels, '[') + std::string(levels, ']');
    std::string payload = fmt::format(
        R"({{"user_id":{},"exp":{},"x":{}}})", id,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() + 10min)
            .count(),
        inner);
    return jwt::Sign(jwt::Algorithm::HS256, payload, SigningKey(kSecret));
  };
  EXPECT_EQ(meWith(nested(64)), 200);
  EXPECT_EQ(meWith(nested(65)), 401);
  EXPECT_EQ(meWith(nested(1000)), 401);
  EXPECT_EQ(meWith(token), 200) << "the server is still there";
}

// Servers with other settings: the production environment, and no signing key.
class AuthSettings : public Auth {
 protected:
  static std::unique_ptr<Server> start(const TempDir& dir, const std::string& secret,
                                       const std::vector<std::string>& extra) {
    // The server uses the suite's database, so accounts made through the fixture exist for it too.
    // The caller owns it and declares its TempDir first, so that the directory outlives the
    // server.
    return std::make_unique<Server>(dir, DatabaseEnv(*cfg_) + SuiteEnv(secret, extra));
  }
  // A fresh account with kPassword (or the stored hash) and a server of the
  // test's own with the extra settings; its id.
  static std::uint64_t startWithAccount(std::unique_ptr<Server>& server, const TempDir& dir, const std::string& email,
                                        const std::vector<std::string>& extra,
                                        std::optional<std::string> hash = std::nullopt) {
    exec("DELETE FROM korvo_customers WHERE email = ?", {email});
    std::uint64_t id = account(email, std::move(hash));
    server = start(dir, kSecret, extra);
    // Not fatal, because this function returns the id; callers therefore assert Ready() once more
    // before they send requests.
    EXPECT_TRUE(server->Ready()) << server->Proc().Stderr();
    return id;
  }
  // POST login on a server of the test's own.
  static Reply loginOn(Server& server, const std::string& email, const std::string& password) {
    return postOn(server, "/login", {{"email", email}, {"password", password}});
  }
  static Reply postOn(Server& server, std::string_view path, const json& body) {
    return Send(server.Port(), "POST", "/api/v1/public/auth" + std::string(path), body.dump(),
                "Content-Type: application/json\r\n");
  }
  // The CPU time the server has used so far, in clock ticks.
  static long cpuTicks(Server& server) {
    std::string stat = ReadFile("/proc/" + std::to_string(server.Proc().Pid()) + "/stat");
    // The second field of the line is the program name in parentheses, which may itself contain
    // spaces or a ')'. Searching from the end finds the closing one, and skipping it and the space
    // after it lands on the third field.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // utime and stime are the 14th and 15th fields; the first two end at ')'.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      // User and system time are added up, so work the kernel does for the server counts too.
      if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
  }
};

TEST_F(AuthSettings, ProductionCookiesAreSecure) {
  exec("DELETE FROM korvo_customers WHERE email = 'secure@shop.test'");
  account("secure@shop.test");
  TempDir dir;
  auto server = start(dir, kSecret, {"APP_ENVIRONMENT=production"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  Reply reply = loginOn(*server, "secure@shop.test", kPassword);
  auto set = cookies(reply);
  ASSERT_EQ(set.size(), 3u) << reply.body;
  // All three cookies are checked, including is_authenticated. The pattern in the test of the
  // suite's own server would reject this attribute, so it depends on the environment setting.
  for (const auto& [name, line] : set) EXPECT_NE(line.find("; secure"), std::string::npos) << line;
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, WithoutSigningKeyNoTokenIsIssuedOrAccepted) {
  exec("DELETE FROM korvo_customers WHERE email = 'nokey@shop.test'");
  std::uint64_t id = account("nokey@shop.test");
  TempDir dir;
  auto server = start(dir, "", {});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  EXPECT_NE(server->Proc().Stderr().find("ERROR sign-in is disabled until AUTH_JWT_SECRET is set"), std::string::npos)
      << server->Proc().Stderr();
  Reply reply = loginOn(*server, "nokey@shop.test", kPassword);
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_TRUE(cookies(reply).empty());
  // A token signed with the empty key would pass an unguarded check.
  std::string forged =
      run(fmt::format("/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({{\"user_id\": int(sys.argv[1])}}, \"\", "
                      "algorithm=\"HS256\"))' {}",
                      id));
  auto guarded = Exchange(server->Port(),
                          RequestText("GET", "/api/v1/public/auth/me", "", "Authorization: Bearer " + forged + "\r\n"));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);
  EXPECT_EQ(bodyOf(*guarded), json({{"error", "invalid or expired token"}}));
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, TheLockoutEndsWithItsWindowAndASuccessClearsTheCount) {
  exec("DELETE FROM korvo_customers WHERE email = 'window@shop.test'");
  account("window@shop.test");
  TempDir dir;
  // A limit of two and a window of two seconds let the test see a lock both begin and end without
  // a long wait.
  auto server = start(dir, kSecret, {"AUTH_LOGIN_MAX_FAILURES=2", "AUTH_LOGIN_WINDOW=2s"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  auto login = [&](const std::string& password) { return loginOn(*server, "window@shop.test", password).status; };
  // The count goes to 1 and back to 0 with the success, then the same again, and only two failures
  // in a row reach the limit of 2. Had the first success not cleared it, the second failure would
  // have locked the address and the next login would get 429.
  EXPECT_EQ(login("Wrong1Password"), 401);
  EXPECT_EQ(login(kPassword), 200);
  EXPECT_EQ(login("Wrong1Password"), 401) << "the success cleared the first failure";
  EXPECT_EQ(login(kPassword), 200);
  EXPECT_EQ(login("Wrong1Password"), 401);
  EXPECT_EQ(login("Wrong1Password"), 401);
  EXPECT_EQ(login(kPassword), 429);
  // Slightly more than the window, counted from after the last failure, so that both failures are
  // out of it.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(login(kPassword), 200) << "the failures have left the window";
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, WithTheLimitOffGuessingIsNotRefused) {
  exec("DELETE FROM korvo_customers WHERE email = 'unlimited@shop.test'");
  account("unlimited@shop.test");
  TempDir dir;
  auto server = start(dir, kSecret, {"AUTH_LOGIN_MAX_FAILURES=0"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  auto login = [&](const std::string& password) { return loginOn(*server, "unlimited@shop.test", password).status; };
  // Twelve failures are more than the ten at which the suite's server locks, so this shows that 0
  // turns the limit off and does not fall back to a default.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(login("Wrong1Password"), 401) << i;
  EXPECT_EQ(login(kPassword), 200);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, LoginsOverlappingAResetNeverUndoIt) {
  const std::string email = "overlap@shop.test";
  std::string password = kPassword;
  TempDir dir;
  std::unique_ptr<Server> server;
  std::uint64_t id = startWithAccount(server, dir, email, {"AUTH_LOGIN_MAX_FAILURES=0"}, realHash(password));
  ASSERT_TRUE(server->Ready());
  for (int round = 1; round <= 5; ++round) {
    std::string token = "overlap-" + std::to_string(round);
    exec(
        "UPDATE korvo_customers SET password_reset_token = ?, password_reset_expires = NOW() + INTERVAL 1 HOUR "
        "WHERE id = ?",
        {authService::hashToken(token), id});
    std::string next = "Round" + std::to_string(round) + "Password";
    // Logins with the current password run all through the reset.
    std::atomic<bool> stop = false;
    std::vector<std::thread> logins;
    for (int t = 0; t < 4; ++t) {
      logins.emplace_back([&] {
        while (!stop) loginOn(*server, email, password);
      });
    }
    std::this_thread::sleep_for(150ms);
    Reply reset = postOn(*server, "/reset-password", {{"token", token}, {"password", next}});
    std::this_thread::sleep_for(150ms);
    stop = true;
    for (auto& t : logins) t.join();
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(loginOn(*server, email, next).status, 200) << "round " << round;
    EXPECT_EQ(loginOn(*server, email, password).status, 401) << "round " << round;
    EXPECT_EQ(postOn(*server, "/reset-password", {{"token", token}, {"password", "Again1Password"}}).status, 400)
        << "round " << round;
    password = next;
  }
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, AFloodOfAddressesNeverFreesALockedOne) {
  TempDir dir;
  std::unique_ptr<Server> server;
  // The table holds eight addresses, so a small flood is enough to fill it and to force the server
  // to choose what to keep.
  startWithAccount(server, dir, "flooded@shop.test", {"AUTH_LOGIN_MAX_FAILURES=3", "AUTH_LOGIN_MAX_ADDRESSES=8"});
  ASSERT_TRUE(server->Ready());
  for (int i = 0; i < 3; ++i) loginOn(*server, "flooded@shop.test", "Wrong1Password");
  ASSERT_EQ(loginOn(*server, "flooded@shop.test", kPassword).status, 429);
  // Ten times as many unknown addresses as the table holds, on four connections at a time.
  std::atomic<int> next = 0;
  overlapping(4, [&](int) {
    // The shared counter hands each number to one thread only, so the 80 addresses are all
    // different and each fails once. They stay below the limit of three, unlike the locked one.
    for (int i; (i = next++) < 80;) loginOn(*server, "flood-" + std::to_string(i) + "@shop.test", "Wrong1Password");
    return 0;
  });
  // Dropping the locked address to make room for new ones would let the right password through
  // here.
  EXPECT_EQ(loginOn(*server, "flooded@shop.test", kPassword).status, 429);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(AuthSettings, ALoginForAnUnknownAddressDoesTheWorkOfOneForAnAccount) {
  TempDir dir;
  std::unique_ptr<Server> server;
  startWithAccount(server, dir, "timed@shop.test", {"AUTH_LOGIN_MAX_FAILURES=0"}, realHash(kPassword));
  ASSERT_TRUE(server->Ready());
  // CPU time, not the clock: it does not depend on what else the machine runs.
  auto cost = [&](const std::function<std::string(int)>& address) {
    long before = cpuTicks(*server);
    // The limit is off, so all twelve attempts reach the password check. With 429 answers in
    // between, the sums would compare different work.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(loginOn(*server, address(i), "Wrong1Password").status, 401);
    return cpuTicks(*server) - before;
  };
  long account = cost([](int) { return "timed@shop.test"; });
  long unknown = cost([](int i) { return "untimed-" + std::to_string(i) + "@shop.test"; });
  // The space makes this an address that registration refuses. Such a login must not be answered
  // early either, or the time taken would tell it apart.
  long invalid = cost([](int i) { return "un timed-" + std::to_string(i) + "@shop.test"; });
  // This first makes sure the measure is meaningful: with only a few ticks, the comparisons by
  // half below would be decided by rounding.
  EXPECT_GT(account, 12) << "12 checks of a cost-10 hash take well over 0.12 s of CPU";
  // Half leaves room for measuring noise. A login that skipped the hash check for want of an
  // account would cost only a small part of that.
  EXPECT_GT(unknown, account / 2) << account << " ticks for the account, " << unknown << " for unknown addresses";
  EXPECT_GT(invalid, account / 2) << account << " ticks for the account, " << invalid << " for invalid addresses";
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace korvo::e2e
