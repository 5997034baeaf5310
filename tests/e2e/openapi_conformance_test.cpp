// The API document against the running server: every served route driven to
// its main answer and to the error answers a client can cause, each answer
// then checked against app/api/openapi.json by tests/e2e/openapi_conformance.py
// (status, content type, body against the JSON Schema, required headers).
// The server reaches the test database, the mail server, the fake
// translation server and a fake of Google's OAuth endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../fakes/translation_fake.hpp"
#include "database_suite.hpp"
#include "service/authService/auth.hpp"
#include "utils/text/text.hpp"

namespace korvo::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kEmail = "doc-user@shop.test";
constexpr const char* kPassword = "Correct1Horse";
constexpr const char* kProducts = "/api/v1/restricted/product-description/";
// The row that the read, save and revision-list requests name: language 1 is the "en" that Prepare
// seeds. kTranslate below goes from this language to 2, the seeded "pl".
constexpr const char* kRow = "?productID=7&productShopID=2&productLangID=1";
constexpr const char* kTranslate = "?productID=7&productShopID=2&productFromLangID=1&productToLangID=2";

// Fixture that collects answers instead of judging them: the helpers send a request and append its
// reply to answers_, which the test writes out for the script at its end. Prepare has to run
// before Env, since Env dereferences both fakes that Prepare creates. The fakes are static because
// the static hooks use them.
class OpenAPIConformance : public DatabaseSuite<OpenAPIConformance> {
 public:
  static bool Prepare() {
    // A fake that did not start ends the preparation with false, before the server could be given
    // an address that nothing answers on.
    translation_ = std::make_unique<fakes::FakeTranslationServer>();
    if (!translation_->StartError().empty()) return false;
    google_ = std::make_unique<FakeGoogle>();
    if (!google_->Ready()) return false;
    // The ids matter: the requests say productLangID=1 and productToLangID=2, and the scripted
    // translations further down are keyed by "pl".
    auto seeded = testdb::SeedLocalization(*db_, {{1, "en", true}, {2, "pl"}}, {});
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }
  static std::vector<std::string> Env() {
    const auto translate = translation_->Config();
    // With a limit of 2 failures, two wrong passwords are enough to lock an address, which the
    // login part of the test relies on. The translation settings come from the running fake, so
    // its endpoint, credentials and root certificates belong together.
    return SignInEnv("doc-key") + MailEnv() +
           std::vector<std::string>{"AUTH_LOGIN_MAX_FAILURES=2", "GOOGLE_CREDENTIALS_FILE=" + translate.CredentialsFile,
                                    "GOOGLE_TRANSLATE_ENDPOINT=" + translate.Endpoint,
                                    "GOOGLE_TRANSLATE_ROOT_CERTS=" + translate.RootCerts} +
           google_->Env();
  }
  // Hides the base's function of the same name, so it has to call that one itself. The base goes
  // first, while the fakes named in the server's environment are still there; the fakes are
  // released after it.
  static void TearDownTestSuite() {
    DatabaseSuite::TearDownTestSuite();
    google_.reset();
    translation_.reset();
  }

 protected:
  // Sends one request and keeps its answer under the document's path.
  Reply drive(const std::string& name, std::string_view method, const std::string& path, const std::string& target,
              const std::string& headers = "", const std::string& body = "") {
    // path is the key under which the document lists the route, target is what goes on the wire.
    // They differ as soon as there is a query: "/api/v1/translations" against
    // "/api/v1/translations?scope=nope".
    return record(name, method, path, Send(Port(), method, target, body, headers));
  }
  // Sends request, a whole request's text, and keeps its answer likewise.
  void driveText(const std::string& name, std::string_view method, const std::string& path,
                 const std::string& request) {
    // For requests that need their framing written by hand. The ASSERT leaves only this helper,
    // which has to return void for it; the test goes on without an answer recorded for that name.
    auto reply = Exchange(Port(), request);
    ASSERT_TRUE(reply) << name;
    record(name, method, path, *reply);
  }
  // Hands the reply back after copying its parts into the JSON, so a caller can go on to use its
  // token or cookies. No status is checked here: an unexpected one is recorded like any other.
  Reply record(const std::string& name, std::string_view method, const std::string& path, Reply reply) {
    json recorded = {{"name", name},
                     {"method", text::ToLowerASCII(method)},
                     {"path", path},
                     {"status", reply.status},
                     {"headers", json::object()},
                     {"body", reply.body}};
    // Each field holds an array: push_back on the still null entry creates it, and a second line
    // of the same name is added to it. Two Set-Cookie lines are thus kept as two values.
    for (const auto& [field, value] : reply.headers) recorded["headers"][field].push_back(value);
    answers_.push_back(std::move(recorded));
    return reply;
  }
  // The same with a JSON body.
  Reply post(const std::string& name, const std::string& path, const json& body, const std::string& headers = "") {
    // The caller's headers come first, so they must end with their own CRLF or the Content-Type
    // would run into them.
    return drive(name, "POST", path, path, headers + "Content-Type: application/json\r\n", body.dump());
  }

  static inline std::unique_ptr<fakes::FakeTranslationServer> translation_;
  static inline std::unique_ptr<FakeGoogle> google_;
  // Starts as an array, so that even with no answers the file would hold a JSON list. It belongs
  // to the fixture object, which gtest creates anew for each test.
  json answers_ = json::array();
};

// Turns the cookies a reply sets into the request header that sends them back, dropping the
// attributes after the first semicolon. "a=1; Path=/" and "b=2; HttpOnly" become "Cookie: a=1;
// b=2". A line without a semicolon is kept whole, as find then returns npos.
std::string cookieHeader(const Reply& reply) {
  std::string pairs;
  for (const auto& line : reply.Values("set-cookie")) {
    pairs += (pairs.empty() ? "" : "; ") + line.substr(0, line.find(';'));
  }
  return "Cookie: " + pairs + "\r\n";
}

// One long sequence whose steps build on each other: accounts, the session, saved texts and
// revisions made early are used later, so moving a step can change the answers after it. Most
// answers are only recorded; the script at the end decides whether they fit the document. An
// ASSERT that fails in the test body returns before the script runs.
TEST_F(OpenAPIConformance, EveryAnswerOfEveryRouteIsDocumented) {
  // Rows left by an earlier run would make the first registration one of an existing address.
  for (const char* email :
       {kEmail, "doc-new@shop.test", "doc-locked@shop.test", "doc-off@shop.test", "new@google.test"}) {
    Exec("DELETE FROM korvo_customers WHERE email = ?", {std::string(email)});
  }
  // The first read below needs the product to have no text, and the newest revision looked up
  // later has to be one that this run saved.
  Exec("DELETE FROM ps_product_lang WHERE id_product = 7");
  Exec("DELETE FROM korvo_product_revisions WHERE id_product = 7");
  InsertAccount(kEmail, kPassword);
  // A second account takes the wrong passwords, so that the lockout does not reach kEmail, which
  // later steps still sign in with.
  InsertAccount("doc-locked@shop.test", kPassword);
  // Files read at request time from the working directory: missing, then there.
  drive("icon missing", "GET", "/favicon.ico", "/favicon.ico");
  drive("swagger assets and fallback page missing", "GET", "/swagger/assets", "/swagger/assets");
  // The length is given because the bytes contain NULs: built from the literal alone, the string
  // would end at the first one and be empty.
  dir_->Write("assets/public/img/favicon.ico", std::string("\0\0\1\0", 4));
  dir_->Write("assets/public/dist/index.html", "<!DOCTYPE html><title>Back office</title>");
  dir_->Write("app/api/swagger/assets/index.html", "<!DOCTYPE html><title>Swagger assets</title>");

  // Operational routes.
  drive("health", "GET", "/health", "/health");
  drive("icon", "GET", "/favicon.ico", "/favicon.ico");
  drive("document", "GET", "/openapi.json", "/openapi.json");
  drive("swagger redirect", "GET", "/swagger", "/swagger");
  drive("swagger page", "GET", "/swagger/index.html", "/swagger/index.html");
  for (const char* file :
       {"/swagger/swagger-ui.css", "/swagger/swagger-ui-bundle.js", "/swagger/swagger-ui-standalone-preset.js"}) {
    drive("swagger file", "GET", file, file);
  }
  drive("swagger assets", "GET", "/swagger/assets", "/swagger/assets");
  drive("settings", "GET", "/api/v1/settings", "/api/v1/settings");

  // What the server answers before any route: the CORS step's pre-flight on
  // every path, and the refusals of a request's framing.
  const json document = json::parse(ReadFile(SourcePath("app/api/openapi.json")));
  // Takes the paths from the document itself, so a route added there gets its pre-flight without a
  // change here. Origin and Access-Control-Request-Method together are what make an OPTIONS
  // request a pre-flight.
  for (const auto& [path, operations] : document["paths"].items()) {
    drive("pre-flight", "OPTIONS", path, path, "Origin: http://front.test\r\nAccess-Control-Request-Method: GET\r\n");
  }
  const std::string loginPath = "/api/v1/public/auth/login";
  // Only the head is sent, so the answer has to come from the announced length and not from
  // reading a body.
  driveText("a body over the limit", "POST", loginPath,
            "POST " + loginPath + " HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n");
  driveText("a transfer coding the server does not know", "POST", loginPath,
            "POST " + loginPath + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n");
  driveText("both a length and a transfer coding", "GET", "/health",
            "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  // The 8192 letters are the value alone; with the field name before them the line is longer than
  // 8 KiB. The next request does the same to the request line, and is recorded under the path
  // without its query.
  driveText("a head too long", "GET", "/health",
            "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(8192, 'a') + "\r\n\r\n");
  driveText("a request line too long", "GET", "/health", "GET /health?" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n");

  // Languages.
  drive("languages", "GET", "/api/v1/langs", "/api/v1/langs");
  drive("translations", "GET", "/api/v1/translations", "/api/v1/translations");
  drive("translations of a language", "GET", "/api/v1/translations", "/api/v1/translations?lang_id=2&scope=Backend");
  drive("translations of an unknown scope", "GET", "/api/v1/translations", "/api/v1/translations?scope=nope");
  drive("reload", "GET", "/api/v1/translations/reload", "/api/v1/translations/reload");

  // Registration and its completion.
  const std::string auth = "/api/v1/public/auth";
  const json newAccount = {{"email", "doc-new@shop.test"}, {"password", kPassword}, {"confirm_password", kPassword},
                           {"first_name", "Ann"},          {"last_name", "Lee"},    {"lang", "en"}};
  post("register", auth + "/register", newAccount);
  // The same body again: the account that the request before it created is what makes this one a
  // duplicate.
  post("register an existing address", auth + "/register", newAccount);
  post("register without names", auth + "/register", {{"email", "x@shop.test"}, {"password", kPassword}});
  // A copy, so that only the language differs from the registration above: "en-GB-oxendict" is 14
  // characters long.
  json tooLong = newAccount;
  tooLong["lang"] = "en-GB-oxendict";
  post("register with a language code too long", auth + "/register", tooLong);
  // The same route fed with a form instead of JSON. %40 is the encoded @, and confirm_password
  // differs from the password.
  drive("register with a form", "POST", auth + "/register", auth + "/register",
        "Content-Type: application/x-www-form-urlencoded\r\n",
        "email=doc-off%40shop.test&password=Correct1Horse&confirm_password=x&first_name=A&last_name=B");
  // Puts the hash of a token the test knows in place of the one from registration, so the next
  // request can send the plain "doc-verify". It has to follow the registration, which creates the
  // row being updated.
  Exec("UPDATE korvo_customers SET email_verification_token = ? WHERE email = 'doc-new@shop.test'",
       {authService::hashToken("doc-verify")});
  post("complete registration", auth + "/complete-registration", {{"token", "doc-verify"}});
  post("complete registration with an unknown token", auth + "/complete-registration", {{"token", "nope"}});
  post("complete registration without a token", auth + "/complete-registration", json::object());

  // Login, lockout, the session and its refresh.
  Reply login = post("login", auth + "/login", {{"email", kEmail}, {"password", kPassword}});
  // Stops here on failure, as the next statement parses the body and takes the access token out of
  // it, which would throw without one.
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer =
      "Authorization: Bearer " + json::parse(login.body)["access_token"].get<std::string>() + "\r\n";
  const std::string cookies = cookieHeader(login);
  post("login without a password", auth + "/login", {{"email", kEmail}});
  post("login with a wrong password", auth + "/login",
       {{"email", "doc-locked@shop.test"}, {"password", "Wrong1Horse"}});
  post("login with a wrong password again", auth + "/login",
       {{"email", "doc-locked@shop.test"}, {"password", "Wrong1Horse"}});
  // The password is right this time, so a 429 can only come from the two failures counted before,
  // not from the password.
  Reply locked =
      post("login of a locked address", auth + "/login", {{"email", "doc-locked@shop.test"}, {"password", kPassword}});
  EXPECT_EQ(locked.status, 429) << locked.body;
  drive("login with a body that does not decode", "POST", auth + "/login", auth + "/login",
        "Content-Type: text/plain\r\n", "x");
  drive("me by bearer", "GET", auth + "/me", auth + "/me", bearer);
  drive("me by cookie", "GET", auth + "/me", auth + "/me", cookies);
  drive("me without a token", "GET", auth + "/me", auth + "/me");
  drive("me with a bad token", "GET", auth + "/me", auth + "/me", "Authorization: Bearer nope\r\n");
  drive("refresh by cookie", "POST", auth + "/refresh", auth + "/refresh", cookies);
  post("refresh without a token", auth + "/refresh", json::object());
  post("refresh with an unknown token", auth + "/refresh", {{"refresh_token", "unknown"}});
  // Sent ahead of the plain logout with the same cookies. The product requests further down reuse
  // this login's bearer and cookies as well, so what they record depends on the access token still
  // being accepted after the logout.
  drive("logout with an unknown scope", "POST", auth + "/logout", auth + "/logout?scope=all", cookies);
  drive("logout", "POST", auth + "/logout", auth + "/logout", cookies);

  // Password reset.
  post("forgot password", auth + "/forgot-password", {{"email", kEmail}});
  post("forgot password without an address", auth + "/forgot-password", json::object());
  // Replaces the token that the forgot-password request led to with the hash of a known one. The
  // expiry is set by the database's clock, an hour ahead, and the reset that follows changes the
  // password to Correct2Horse for the rest of the test.
  Exec(
      "UPDATE korvo_customers SET password_reset_token = ?, password_reset_expires = NOW() + INTERVAL 1 HOUR "
      "WHERE email = ?",
      {authService::hashToken("doc-reset"), std::string(kEmail)});
  post("reset password", auth + "/reset-password", {{"token", "doc-reset"}, {"password", "Correct2Horse"}});
  post("reset password with an unknown token", auth + "/reset-password",
       {{"token", "nope"}, {"password", "Correct2Horse"}});
  post("reset password with a weak password", auth + "/reset-password", {{"token", "nope"}, {"password", "weak"}});

  // Google sign-in.
  drive("google", "GET", auth + "/google", auth + "/google");
  const std::string callback = auth + "/google/callback";
  // The state cookie is written by hand, so the query can agree with it (s1 and s1) or not (s2 and
  // s1, next). The third callback agrees again, which leaves the unknown code as the only
  // difference from this one.
  drive("google callback", "GET", callback, callback + "?state=s1&code=new", "Cookie: oauth_state=s1\r\n");
  drive("google callback with a wrong state", "GET", callback, callback + "?state=s2&code=new",
        "Cookie: oauth_state=s1\r\n");
  drive("google callback with an unknown code", "GET", callback, callback + "?state=s1&code=unknown-code",
        "Cookie: oauth_state=s1\r\n");

  // Product texts.
  const std::string read = std::string(kProducts) + "get-product-description";
  const std::string save = std::string(kProducts) + "save-product-description";
  const std::string translate = std::string(kProducts) + "translate-product-description";
  // Has to come before the first save, while the row deleted at the start is still absent.
  drive("read a missing row", "GET", read, read + kRow, bearer);
  // These texts are also the source of the translation below, whose script names "Wool sock" and
  // "Warm". Changing them here means changing them there.
  drive("save", "POST", save, save + kRow, bearer + "Content-Type: application/json\r\n",
        json({{"name", "Wool sock"}, {"description", "<p>Warm</p>"}}).dump());
  drive("save a form", "POST", save, save + kRow, bearer + "Content-Type: application/x-www-form-urlencoded\r\n",
        "meta_title=Sock");
  drive("read", "GET", read, read + kRow, bearer);
  drive("read by cookie", "GET", read, read + kRow, cookieHeader(login));
  drive("read without a token", "GET", read, read + kRow);
  drive("read with a bad identifier", "GET", read, read + "?productID=x", bearer);
  // Target and headers are those of the JSON save above, so each answer differs from it through
  // the body alone.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"save a number", R"({"name":5})"},
           {"save a field outside the whitelist", R"({"link_rewrite":"x"})"},
           {"save markup that is not XHTML", R"({"description":"<p>open"})"},
           {"save a name too long", json({{"name", std::string(200, 'n')}}).dump()}}) {
    drive(name, "POST", save, save + kRow, bearer + "Content-Type: application/json\r\n", body);
  }
  // The fake is scripted just before each request that is to meet it: first matching texts, then a
  // reply without markers, then a gRPC error. All three use "pl", the code of target language 2.
  translation_->ScriptTranslation("pl", {{"Warm", "Ciepła"}, {"Wool sock", "Wełniana skarpeta"}});
  drive("translate", "GET", translate, translate + kTranslate, bearer);
  translation_->ScriptReply("pl", "no markers at all");
  drive("translate with a reply that does not fit", "GET", translate, translate + kTranslate, bearer);
  translation_->ScriptStatus("pl", grpc::StatusCode::UNAVAILABLE, "resting");
  drive("translate with a failing service", "GET", translate, translate + kTranslate, bearer);
  drive("translate with a bad identifier", "GET", translate, translate + "?productID=7", bearer);
  // The tag is made up rather than taken from an answer, and quoted as HTTP entity tags are. It
  // makes the save conditional on a text that is not the stored one.
  drive("save against a changed text", "POST", save, save + kRow,
        bearer + "If-Match: \"changed\"\r\nContent-Type: application/json\r\n", R"({"name":"late"})");

  // Revisions of the texts saved above.
  const std::string revisions = std::string(kProducts) + "revisions";
  const std::string revision = std::string(kProducts) + "revision";
  const std::string restore = std::string(kProducts) + "restore";
  // The ids are assigned by the database, so the test has to look one up. The deletion at the
  // start ensures that the newest belongs to the saves above.
  auto newest = db_->First("SELECT MAX(id) FROM korvo_product_revisions WHERE id_product = 7");
  ASSERT_TRUE(newest);
  const std::string id = "?id=" + newest->Text(0);
  drive("revisions", "GET", revisions, revisions + kRow + "&limit=1", bearer);
  drive("revisions with a bad page size", "GET", revisions, revisions + kRow + "&limit=0", bearer);
  drive("revision", "GET", revision, revision + id, bearer);
  drive("revision that is not kept", "GET", revision, revision + "?id=999999999", bearer);
  // The conditional restore goes before the plain one and names the same revision, so only
  // If-Match sets the two apart.
  drive("restore against a changed text", "POST", restore, restore + id, bearer + "If-Match: \"changed\"\r\n");
  drive("restore", "POST", restore, restore + id, bearer);
  drive("restore a revision that is not kept", "POST", restore, restore + "?id=999999999", bearer);

  // An account made inactive after it signed in.
  Exec("UPDATE korvo_customers SET is_active = 0 WHERE email = ?", {std::string(kEmail)});
  drive("me of an inactive account", "GET", auth + "/me", auth + "/me", bearer);
  drive("read by an inactive account", "GET", read, read + kRow, bearer);
  // Uses the password set by the reset; with the first one the login would be refused for its
  // password and not for the inactive account.
  post("login of an inactive account", auth + "/login", {{"email", kEmail}, {"password", "Correct2Horse"}});

  TempDir work;
  // By default dump throws on a string that is not valid UTF-8, and the recorded bodies are raw
  // response bytes. With replace, such bytes become the replacement character and the other
  // answers are still written.
  work.Write("answers.json", answers_.dump(2, ' ', false, json::error_handler_t::replace));
  // The shell runs the script by its path, so the file has to be executable. The quotes keep a
  // path with spaces in one piece, and 2>&1 stands after the redirection so that errors land in
  // the report too.
  const std::string command = "'" + SourcePath("tests/e2e/openapi_conformance.py").string() + "' '" +
                              SourcePath("app/api/openapi.json").string() + "' '" +
                              (work.Path() / "answers.json").string() + "' > '" +
                              (work.Path() / "report.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  // On failure the report is the message, read while work still exists: the directory belongs to
  // that object. The status is compared with 0 only, since on POSIX system() returns a wait
  // status, not the plain exit code.
  EXPECT_EQ(status, 0) << ReadFile(work.Path() / "report.txt");
}

}  // namespace
}  // namespace korvo::e2e
