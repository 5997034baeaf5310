// The request language, the language and translation endpoints and the
// settings endpoint of the running server, against a real MariaDB: the test
// server that scripts/test starts, or one the test starts and stops itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "database_suite.hpp"
#include "private_database.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::ordered_json;
using testdb::Lang;
using testdb::Text;
// The settings' + stays visible beside the one for texts below.
using e2e::operator+;

// The settings by which the server reaches a database; UTC makes the
// date-times of the JSON fixed texts.
std::vector<std::string> dbEnv(const config::DatabaseConfig& cfg) {
  return DatabaseEnv(cfg) + std::vector<std::string>{"TZ=UTC"};
}

// A failed connection is recorded with EXPECT, which does not stop the caller, and comes back as
// null, so callers assert on the pointer before they use it. The local named db does not get in
// the way of the namespace: look-up of a name before :: passes over variables.
std::unique_ptr<db::Database> connect(const config::DatabaseConfig& cfg) {
  auto db = db::NewMySQLDB(cfg, support::Families());
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// The ASSERT leaves only this function. A test that calls seed is marked as failed but runs on, so
// later mismatches in the same test may just follow from a failed seeding.
void seed(db::Database& db, const std::vector<Lang>& langs, const std::vector<Text>& texts) {
  auto seeded = testdb::SeedLocalization(db, langs, texts);
  ASSERT_TRUE(seeded) << seeded.error().Message();
}

// One GET with extra header lines; status 0 when no reply came.
Reply fetch(std::uint16_t port, std::string_view target, std::string_view headers = "") {
  // The headers go into the request text as they are, so each extra line has to bring its own
  // \r\n.
  auto reply = Exchange(port, RequestText("GET", target, "", headers));
  if (!reply) {
    ADD_FAILURE() << "no reply to " << target;
    return {};
  }
  return *reply;
}

// The "message" member of a JSON body; "(none)" when it has none.
std::string messageOf(const Reply& reply) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object either. Both cases therefore end in the text below, which shows up in the failed
  // comparison instead of throwing out of the test.
  auto body = ordered_json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return "(not an object: " + reply.body + ")";
  return body.contains("message") ? body["message"].get<std::string>() : "(none)";
}

// The envelope texts of the language endpoints, with a tag per language.
std::vector<Text> envelopeTexts(std::uint64_t lang, const std::string& tag) {
  // The tag tells a translated text from a bare key: envelopeTexts(2, "pl") stores "message_ok-pl"
  // under message_ok, so an answer of plain "message_ok" means that no text was found for the key.
  std::vector<Text> texts;
  for (const char* key : {"message_ok", "message_nok", "translations_loaded", "translations_not_loaded", "langs_loaded",
                          "langs_not_loaded"}) {
    texts.push_back({lang, "Backend", "be", key, std::string(key) + "-" + tag});
  }
  return texts;
}

std::vector<Text> operator+(std::vector<Text> a, const std::vector<Text>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- one server on the test database, shared by the suite ----------------------

class LangEndpoints : public DatabaseSuite<LangEndpoints> {
 public:
  // LANGUAGE_CACHE_TTL is left unset here, unlike in the cached suites below. Tests of this suite
  // change language rows and expect the very next request to see it.
  static std::vector<std::string> Env() { return {"TZ=UTC"}; }

 protected:
  // Replaces the localization rows and has the server read them again.
  static void seedAndReload(const std::vector<Lang>& langs, const std::vector<Text>& texts) {
    // The order matters: the reload reads whatever rows are there when it runs. It is needed for
    // texts even in this suite, since the server answers translations from its own copy.
    seed(*db_, langs, texts);
    Reply reply = fetch(Port(), "/api/v1/translations/reload");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  static void exec(std::string_view sql, const std::vector<db::Param>& params) { Exec(sql, params); }
};

TEST_F(LangEndpoints, RequestLanguageComesFromTheFirstSourceThatNamesOne) {
  // 3 is inactive, 5 soft-deleted; the two large ids sit on either side of
  // the 32-bit limit of lang_id.
  const std::vector<Lang> langs = {{1, "en"},
                                   {2, "pl"},
                                   {.id = 3, .iso = "de", .active = false},
                                   {.id = 5, .iso = "ru", .deleted = true},
                                   {4294967295, "es"},
                                   {4294967296, "it"}};
  // Each language gets its own message_ok, the soft-deleted one and the one beyond 32 bits
  // included, so a wrong choice shows by name: picking id 5 would answer "ok-ru", not merely
  // something unexpected.
  std::vector<Text> texts;
  for (const Lang& l : langs) texts.push_back({l.id, "Backend", "be", "message_ok", "ok-" + l.iso});
  seedAndReload(langs, texts);

  struct Case {
    std::string name;
    std::string query;
    std::string headers;
    std::uint64_t defaultLang;  // 0: no default language
    std::string message;
  };
  // The order is query, cookie, header, default, and a source that names no usable language passes
  // the choice on. Inactive languages can still be chosen, soft-deleted ones cannot. 4294967298 is
  // 2^32 + 2: cut to 32 bits it would be 2 and answer "ok-pl", so "ok-en" shows that it was
  // refused. Of the header just the first entry counts: "xx, pl;q=0.9" goes to the default though
  // pl exists.
  const std::vector<Case> cases = {
      {"no hints: the default", "", "", 1, "ok-en"},
      {"an inactive default", "", "", 3, "ok-de"},
      {"query beats cookie and header", "?lang_id=2", "Cookie: lang_id=3\r\nAccept-Language: es\r\n", 1, "ok-pl"},
      {"cookie beats header", "", "Cookie: theme=dark; lang_id=3\r\nAccept-Language: pl\r\n", 1, "ok-de"},
      {"header beats default", "", "Accept-Language: pl-PL,en;q=0.5\r\n", 1, "ok-pl"},
      {"header in capitals", "", "Accept-Language: PL\r\n", 1, "ok-pl"},
      {"inactive by query", "?lang_id=3", "", 1, "ok-de"},
      {"inactive by header", "", "Accept-Language: de\r\n", 1, "ok-de"},
      {"query 0 ignored", "?lang_id=0", "Cookie: lang_id=2\r\n", 1, "ok-pl"},
      {"query not a number", "?lang_id=abc", "Accept-Language: pl\r\n", 1, "ok-pl"},
      {"query with a sign", "?lang_id=+2", "", 1, "ok-en"},
      {"largest 32-bit id", "?lang_id=4294967295", "", 1, "ok-es"},
      {"query beyond 32 bits", "?lang_id=4294967296", "", 1, "ok-en"},
      {"query that wraps to 2", "?lang_id=4294967298", "", 1, "ok-en"},
      {"cookie beyond 32 bits", "", "Cookie: lang_id=4294967296\r\n", 1, "ok-en"},
      {"soft-deleted by query", "?lang_id=5", "", 1, "ok-en"},
      {"unknown ids fall to the header", "?lang_id=77", "Cookie: lang_id=78\r\nAccept-Language: pl\r\n", 1, "ok-pl"},
      {"first header entry unknown", "", "Accept-Language: xx, pl;q=0.9\r\n", 1, "ok-en"},
      {"header wildcard", "", "Accept-Language: *\r\n", 1, "ok-en"},
      {"no default, no hints", "", "", 0, "message_ok"},
      {"no default, header names nothing", "", "Accept-Language: xx\r\n", 0, "message_ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison yields 1 for the matching row and 0 for the others, so one statement both
    // sets the new default and clears the old one. With 0 no row matches and no default is left.
    exec("UPDATE korvo_language SET is_default = (id = ?)", {c.defaultLang});
    Reply reply = fetch(Port(), "/api/v1/langs" + c.query, c.headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(messageOf(reply), c.message) << reply.body;
  }
}

// Bodies are compared as text, so the order of members and the absence of optional ones are
// checked too. The default language is inactive in each case: it still supplies the message, but
// is neither listed nor counted.
TEST_F(LangEndpoints, LanguageListEnvelope) {
  // What the list shows for a row seeded as just {2, "pl"}. There is no updated_at, which appears
  // only for the row seeded with .updated = true.
  const std::string pl =
      R"({"id":2,"created_at":"2024-05-06T07:08:09Z",)"
      R"("name":"Language pl","iso_code":"pl","lang_code":"pl-XY","date_format":"dd/MM/yyyy pl",)"
      R"("date_format_short":"dd/MM pl","rtl":false,"is_default":false,"active":true,"flag":"flag-pl"})";
  struct Case {
    std::string name;
    std::vector<Lang> langs;
    // An empty text and a null one are different rows, yet both are expected to leave "message"
    // out of the reply altogether.
    std::optional<std::string> messageOk;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no active language",
       {{.id = 1, .iso = "en", .isDefault = true, .active = false}, {.id = 2, .iso = "pl", .active = false}},
       "ok-en",
       R"({"message":"ok-en","items":[],"count":0})"},
      {"empty message",
       {{.id = 1, .iso = "en", .isDefault = true, .active = false},
        {.id = 2, .iso = "ar", .rtl = true, .updated = true}},
       "",
       R"({"items":[{"id":2,"created_at":"2024-05-06T07:08:09Z","updated_at":"2024-06-07T08:09:10Z",)"
       R"("name":"Language ar","iso_code":"ar","lang_code":"ar-XY","date_format":"dd/MM/yyyy ar",)"
       R"("date_format_short":"dd/MM ar","rtl":true,"is_default":false,"active":true,"flag":"flag-ar"}],"count":1})"},
      {"null message",
       {{.id = 1, .iso = "en", .isDefault = true, .active = false}, {2, "pl"}},
       std::nullopt,
       R"({"items":[)" + pl + R"(],"count":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message belongs to language 1, the default in each case, because the request below gives
    // no language hint.
    seedAndReload(c.langs, {{1, "Backend", "be", "message_ok", c.messageOk}});
    Reply reply = fetch(Port(), "/api/v1/langs");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(LangEndpoints, TranslationsAreFilteredByLanguageScopeAndComponent) {
  // Ids 10 and 2: language keys sort as texts.
  seedAndReload({{.id = 10, .iso = "en", .isDefault = true}, {2, "pl"}},
                envelopeTexts(10, "en") + envelopeTexts(2, "pl") +
                    std::vector<Text>{{10, "Backend", "error", "err_x", "Err"},
                                      {10, "Frontend", "menu", "home", "Home"},
                                      {2, "Frontend", "menu", "home", "Dom"}});
  // The keys stand in alphabetical order, as the server writes them, not in the order
  // envelopeTexts inserts them. A key added there has to be added here as well, at its sorted
  // place.
  auto be = [](const std::string& tag) {
    return R"({"langs_loaded":"langs_loaded-)" + tag + R"(","langs_not_loaded":"langs_not_loaded-)" + tag +
           R"(","message_nok":"message_nok-)" + tag + R"(","message_ok":"message_ok-)" + tag +
           R"(","translations_loaded":"translations_loaded-)" + tag +
           R"(","translations_not_loaded":"translations_not_loaded-)" + tag + R"("})";
  };
  const std::string enBackend = R"({"be":)" + be("en") + R"(,"error":{"err_x":"Err"}})";
  const std::string en = R"({"Backend":)" + enBackend + R"(,"Frontend":{"menu":{"home":"Home"}}})";
  const std::string pl = R"({"Backend":{"be":)" + be("pl") + R"(},"Frontend":{"menu":{"home":"Dom"}}})";
  // The tag is that of the request language, which need not match the items: without a lang_id the
  // message is English while the items hold both languages. A valid lang_id sets both, so
  // ?lang_id=2 answers "translations_loaded-pl".
  auto ok = [](const std::string& tag, const std::string& items) {
    return R"({"message":"translations_loaded-)" + tag + R"(","items":)" + items + "}";
  };
  // The ids in the failing cases either name no language, which leaves the default, or are 10,
  // which is English. The message is thus English throughout, and "items" is left out.
  const std::string failed = R"({"message":"translations_not_loaded-en"})";

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The filters nest: components counts only together with scope, and scope only together with
  // lang_id. So ?lang_id=2&components=menu returns all of pl, and a scope without a language
  // returns everything. An empty components value is the same as none. A lang_id that is no number
  // is ignored, but -1 is an error. "be,error" is taken as one name, so it fails although both
  // parts exist.
  const std::vector<Case> cases = {
      {"", 200, ok("en", R"({"10":)" + en + R"(,"2":)" + pl + "}")},
      {"?scope=Frontend&components=menu", 200, ok("en", R"({"10":)" + en + R"(,"2":)" + pl + "}")},
      {"?lang_id=abc&scope=Backend", 200, ok("en", R"({"10":)" + en + R"(,"2":)" + pl + "}")},
      {"?lang_id=2&components=menu", 200, ok("pl", R"({"2":)" + pl + "}")},
      {"?lang_id=10&scope=Backend", 200, ok("en", R"({"10":{"Backend":)" + enBackend + "}}")},
      {"?lang_id=10&scope=Backend&components=", 200, ok("en", R"({"10":{"Backend":)" + enBackend + "}}")},
      {"?lang_id=10&scope=Backend&components=error", 200, ok("en", R"({"10":{"Backend":{"error":{"err_x":"Err"}}}})")},
      {"?lang_id=2&scope=Frontend&components=menu", 200, ok("pl", R"({"2":{"Frontend":{"menu":{"home":"Dom"}}}})")},
      {"?lang_id=-1", 400, failed},
      {"?lang_id=3", 400, failed},
      {"?lang_id=10&scope=Nowhere", 400, failed},
      // A broken escape is the text it is: a scope or component of that name.
      {"?lang_id=10&scope=%zz", 400, failed},
      {"?lang_id=10&scope=Backend&components=err%", 400, failed},
      {"?lang_id=10&scope=Backend&components=nowhere", 400, failed},
      {"?lang_id=10&scope=Backend&components=be,error", 400, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = fetch(Port(), "/api/v1/translations" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(LangEndpoints, ReloadReplacesTheCachedTranslations) {
  const std::vector<Lang> langs = {{.id = 1, .iso = "en", .isDefault = true}};
  const std::vector<Text> envelope = envelopeTexts(1, "en");
  // The second seeding drops "old" and brings "added". After the reload the menu must hold "added"
  // alone, which tells replacing the cached texts from merging new ones into them.
  seedAndReload(langs, envelope + std::vector<Text>{{1, "Frontend", "menu", "old", "Old"}});
  auto menu = [] { return fetch(Port(), "/api/v1/translations?lang_id=1&scope=Frontend&components=menu").body; };
  const std::string before =
      R"({"message":"translations_loaded-en","items":{"1":{"Frontend":{"menu":{"old":"Old"}}}}})";
  EXPECT_EQ(menu(), before);

  // Rows changed in the database are not seen until the reload.
  seed(*db_, langs, envelope + std::vector<Text>{{1, "Frontend", "menu", "added", "New"}});
  EXPECT_EQ(menu(), before);

  Reply reload = fetch(Port(), "/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, R"({"message":"langs_loaded-en","items":{"status":"success"}})");
  EXPECT_EQ(menu(), R"({"message":"translations_loaded-en","items":{"1":{"Frontend":{"menu":{"added":"New"}}}}})");
}

// ---- the language cache -----------------------------------------------------------

class CachedLanguages : public DatabaseSuite<CachedLanguages> {
 public:
  // An hour is far longer than the suite runs, so a changed answer must come from the reload and
  // not from an entry that expired.
  static std::vector<std::string> Env() { return {"TZ=UTC", "LANGUAGE_CACHE_TTL=1h"}; }
};

TEST_F(CachedLanguages, LanguagesComeFromMemoryUntilTheReload) {
  std::vector<Text> texts;
  // Only the first pair spells out its type. It fixes the element type for the whole list, and the
  // other braces convert to it. The id is then an int, which is why it is cast below: braces do
  // not allow the narrowing conversion to an unsigned id.
  for (const auto& [id, iso] : {std::pair{1, "en"}, {2, "pl"}, {3, "de"}}) {
    texts.push_back({static_cast<std::uint64_t>(id), "Backend", "be", "message_ok", std::string("ok-") + iso});
  }
  seed(*db_, {{.id = 1, .iso = "en", .isDefault = true}, {2, "pl"}, {3, "de"}}, texts);
  ASSERT_EQ(fetch(Port(), "/api/v1/translations/reload").status, 200);
  auto message = [](std::string_view headers) { return messageOf(fetch(Port(), "/api/v1/langs", headers)); };
  // Both ways to a language, the default and the header, are asked once before the rows change, so
  // that there are earlier answers to keep.
  EXPECT_EQ(message(""), "ok-en");
  EXPECT_EQ(message("Accept-Language: de\r\n"), "ok-de");

  // The default moves to pl and de goes: requests keep the kept answers.
  Exec("UPDATE korvo_language SET is_default = (id = 2)");
  Exec("UPDATE korvo_language SET deleted_at = NOW() WHERE id = 3");
  EXPECT_EQ(message(""), "ok-en");
  EXPECT_EQ(message("Accept-Language: de\r\n"), "ok-de");

  // Now both requests end at pl: it is the new default, and a header that names the soft-deleted
  // de finds no language and falls back to that default.
  ASSERT_EQ(fetch(Port(), "/api/v1/translations/reload").status, 200);
  EXPECT_EQ(message(""), "ok-pl");
  EXPECT_EQ(message("Accept-Language: de\r\n"), "ok-pl");
}

// The "count" member of a list answer; -1 when it has none.
int countOf(const Reply& reply) {
  // Malformed JSON gives -1 as well, since it parses to a discarded value without throwing. No
  // real count is negative, so this cannot pass for an empty list.
  auto body = ordered_json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("count") ? body["count"].get<int>() : -1;
}

TEST_F(CachedLanguages, TheActiveListComesFromMemoryUntilTheReload) {
  seed(*db_, {{.id = 1, .iso = "en", .isDefault = true}, {2, "pl"}, {3, "de"}}, envelopeTexts(1, "en"));
  ASSERT_EQ(fetch(Port(), "/api/v1/translations/reload").status, 200);
  EXPECT_EQ(countOf(fetch(Port(), "/api/v1/langs")), 3);

  // The row stays in the table but no longer belongs in the list. The count of 3 right after it is
  // the kept list, and the 2 after the reload is the list read anew.
  Exec("UPDATE korvo_language SET deleted_at = NOW() WHERE id = 3");
  EXPECT_EQ(countOf(fetch(Port(), "/api/v1/langs")), 3);

  ASSERT_EQ(fetch(Port(), "/api/v1/translations/reload").status, 200);
  EXPECT_EQ(countOf(fetch(Port(), "/api/v1/langs")), 2);
}

// With the refresher on too, a change to the languages clears the kept list
// when the refresher reloads.
class CachedRefreshingServer : public DatabaseSuite<CachedRefreshingServer> {
 public:
  // The test of this suite never asks for a reload, so its rows are laid down here and not in the
  // test body. GoogleTest's ASSERT macros work only in functions that return void, hence the
  // EXPECT with the outcome returned beside it.
  static bool Prepare() {
    auto seeded =
        testdb::SeedLocalization(*db_, {{.id = 1, .iso = "en", .isDefault = true}, {2, "pl"}}, envelopeTexts(1, "en"));
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }
  // The two periods are far apart on purpose of the check: within the 10 seconds the test waits,
  // the one-hour cache cannot expire, while the refresher has time for dozens of rounds. A shorter
  // list can only be the refresher's doing.
  static std::vector<std::string> Env() { return {"LANGUAGE_CACHE_TTL=1h", "TRANSLATIONS_REFRESH_INTERVAL=200ms"}; }
};

TEST_F(CachedRefreshingServer, TheRefreshClearsTheActiveList) {
  // This request has to come before the change, so that the list of two has been served once and
  // can be kept.
  EXPECT_EQ(countOf(fetch(Port(), "/api/v1/langs")), 2);
  Exec("UPDATE korvo_language SET deleted_at = NOW() WHERE id = 2");
  int count = 0;
  // The predicate stores each count it reads. If the deadline passes, the check below then reports
  // the last count seen instead of just a timeout.
  Eventually([&] { return (count = countOf(fetch(Port(), "/api/v1/langs"))) == 1; }, 10s);
  EXPECT_EQ(count, 1);
}

// ---- a server that checks the tables for changes ---------------------------------

class RefreshingServer : public DatabaseSuite<RefreshingServer> {
 public:
  static bool Prepare() {
    auto seeded =
        testdb::SeedLocalization(*db_, {{.id = 1, .iso = "en", .isDefault = true}},
                                 envelopeTexts(1, "en") + std::vector<Text>{{1, "Frontend", "menu", "home", "Home"}});
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }
  static std::vector<std::string> Env() { return {"TRANSLATIONS_REFRESH_INTERVAL=200ms"}; }
};

TEST_F(RefreshingServer, DatabaseChangesReachItWithoutAReload) {
  const std::string target = "/api/v1/translations?lang_id=1&scope=Frontend&components=menu";
  auto body = [](const std::string& menu) {
    return R"({"message":"translations_loaded-en","items":{"1":{"Frontend":{"menu":)" + menu + "}}}}";
  };
  // The body once it is want, or the last one seen when the deadline passed.
  auto await = [&](const std::string& want) {
    std::string got;
    Eventually([&] { return (got = fetch(Port(), target).body) == want; }, 10s);
    return got;
  };
  // Confirms the starting texts first, so that the changes awaited below are measured from a known
  // state.
  EXPECT_EQ(fetch(Port(), target).body, body(R"({"home":"Home"})"));

  struct Step {
    std::string name;
    std::string sql;
    std::string menu;
  };
  // The steps build on each other, and each menu is the sum of the changes so far. The insert
  // copies its language, scope and component ids from the "home" row, so it needs no fixed ids but
  // must run before that row is deleted.
  const std::vector<Step> steps = {
      {"update", "UPDATE korvo_translations SET data = 'Start' WHERE `key` = 'home'", R"({"home":"Start"})"},
      {"insert",
       "INSERT INTO korvo_translations (lang_id, scope_id, component_id, `key`, data) "
       "SELECT lang_id, scope_id, component_id, 'shop', 'Shop' FROM korvo_translations WHERE `key` = 'home'",
       R"({"home":"Start","shop":"Shop"})"},
      {"delete", "DELETE FROM korvo_translations WHERE `key` = 'home'", R"({"shop":"Shop"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Exec(step.sql);
    EXPECT_EQ(await(body(step.menu)), body(step.menu));
  }
  // Right answers alone would not show that a refresh had reported trouble on the way, so the
  // error output is searched for its prefix as well.
  EXPECT_EQ(server_->Proc().Stderr().find("translations refresh:"), std::string::npos) << server_->Proc().Stderr();
}

// ---- settings --------------------------------------------------------------------

TEST(Settings, RecordFollowsTheConfiguration) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  auto db = connect(*cfg);
  ASSERT_NE(db, nullptr);
  // Only the second case is given the database, so "ok-en" there shows that the message came from
  // this row. The first case has to answer with the built-in text.
  seed(*db, {{.id = 1, .iso = "en", .isDefault = true}}, {{1, "Backend", "be", "message_ok", "ok-en"}});

  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message;
    // The items with "server" and "version" left out.
    std::string items;
  };
  // This is JSON text inside a raw string: the two backslashes stand for one in the decoded value,
  // which is why the length checked further down is 38 and not 39.
  const std::string regex = R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")";
  // The first case sets a Google client secret without a client id, and oauth_google stays false.
  // The second sets only the id, and it turns true: the id alone decides.
  const std::vector<Case> cases = {
      {"defaults, no database",
       {"OAUTH_GOOGLE_CLIENT_SECRET=secret-only"},
       "Operation completed successfully",
       R"({"app":{"name":"Fennick Manager","environment":"development","base_url":"http://localhost:5173",)" + regex +
           R"(},"auth":{"jwt_expiration":900,"refresh_expiration":2592000},)"
           R"("features":{"email_enabled":false,"oauth_google":false}})"},
      {"configured, with the database",
       dbEnv(*cfg) + std::vector<std::string>{"APP_NAME=Korvo Test", "APP_ENVIRONMENT=staging",
                                              "APP_BASE_URL=https://bo.example.test", "AUTH_JWT_EXPIRATION=900",
                                              "AUTH_REFRESH_EXPIRATION=604800", "EMAIL_ENABLED=true",
                                              "OAUTH_GOOGLE_CLIENT_ID=client-1"},
       "ok-en",
       R"({"app":{"name":"Korvo Test","environment":"staging","base_url":"https://bo.example.test",)" + regex +
           R"(},"auth":{"jwt_expiration":900,"refresh_expiration":604800},)"
           R"("features":{"email_enabled":true,"oauth_google":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings reach the server through its environment, so each case needs a server process of
    // its own.
    TempDir dir;
    Server server(dir, c.env);
    ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
    Reply reply = fetch(server.Port(), "/api/v1/settings");
    // The server is stopped before the body is examined, since the ASSERT below may leave the test
    // early and would skip this check of the exit code.
    EXPECT_EQ(server.Stop(), 0);

    EXPECT_EQ(reply.status, 200);
    auto body = ordered_json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    std::vector<std::string> top, sections, version;
    // ordered_json keeps the members in the order of the reply, so these lists check the order as
    // well as the names. The plain json type would sort them.
    for (auto& [key, _] : body.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"message", "items", "count"}));
    EXPECT_EQ(body.value("message", ""), c.message);
    // The count is 0 although "items" is filled: here it is a single object, not a list.
    EXPECT_EQ(body.value("count", -1), 0);
    ordered_json& items = body["items"];
    for (auto& [key, _] : items.items()) sections.push_back(key);
    EXPECT_EQ(sections, (std::vector<std::string>{"app", "server", "auth", "features", "version"}));
    // The port differs from run to run, so this section is compared with the running server here
    // and taken out before the fixed text is compared.
    EXPECT_EQ(items["server"], (ordered_json{{"port", server.Port()}, {"host", "127.0.0.1"}}));
    for (auto& [key, _] : items["version"].items()) version.push_back(key);
    EXPECT_EQ(version, (std::vector<std::string>{"version", "commit", "build_date"}));
    EXPECT_EQ(items["app"]["password_regex"].get<std::string>().size(), 38u);
    // items refers into body, so erasing changes the parsed reply itself. That is why the checks
    // of these two sections come first. For "version" just the member names are checked, not their
    // values.
    items.erase("server");
    items.erase("version");
    EXPECT_EQ(items.dump(), c.items);
  }
}

// ---- database trouble --------------------------------------------------------------

// Counts the occurrences of text in haystack.
size_t count(const std::string& haystack, std::string_view text) {
  // The search goes on behind each match, so matches do not overlap: "aa" is found once in "aaa".
  // The text must not be empty, or the position would never advance and the loop would not end.
  size_t n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// Until the translations first load, messages are the built-in English.
TEST(DatabaseTrouble, WithoutAPortTheServerRunsAndAnswersInEnglish) {
  TempDir dir;
  Server server(dir, {"DB_HOST=127.0.0.1", "DB_USER=korvo", "DB_PASSWORD=korvo", "DB_NAME=korvo"});
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // With nothing loaded, asking for all translations still succeeds with an empty object, while
  // asking for one language fails because it is not there.
  const std::vector<Case> cases = {
      {"/health", 200, R"({"app":"Fennick Manager","status":"ok","version":"1.0.0"})"},
      {"/api/v1/langs", 400, R"({"message":"Operation failed"})"},
      {"/api/v1/translations", 200, R"({"message":"Translations loaded","items":{}})"},
      {"/api/v1/translations?lang_id=1", 400, R"({"message":"Translations could not be loaded"})"},
      {"/api/v1/translations/reload", 500, R"({"message":"Languages and translations could not be reloaded"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = fetch(server.Port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(server.Stop(), 0);
  std::string err = server.Proc().Stderr();
  // Exactly one such line is expected: the server reports the missing connection once, and the
  // requests above do not repeat it.
  EXPECT_EQ(count(err, "No connection to database was possible to establish"), 1u) << err;
  EXPECT_NE(err.find(" ERROR ⚠️ No connection to database was possible to establish error=\"failed to connect to "
                     "database: "),
            std::string::npos)
      << err;
}

TEST(DatabaseTrouble, ServerRecoversWhenItsDatabaseComesBack) {
  // This test stops the database in the middle, which it could not do to the server the other
  // tests share.
  PrivateDatabase database;
  ASSERT_TRUE(database.Start()) << database.Log();
  {
    // The inner block ends the test's own connection once the rows are written, before the server
    // under test starts and long before the database is stopped.
    auto db = connect(database.Config());
    ASSERT_NE(db, nullptr);
    seed(*db, {{.id = 1, .iso = "en", .isDefault = true}}, envelopeTexts(1, "en"));
  }
  TempDir dir;
  Server server(dir, dbEnv(database.Config()));
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();

  struct Step {
    std::string target;
    int status;
    std::string message;
  };
  // The steps are sent in the order given. Failures in here are not fatal, so one wrong answer
  // does not hide the ones after it.
  auto expect = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.target);
      Reply reply = fetch(server.Port(), s.target);
      EXPECT_EQ(reply.status, s.status) << reply.body;
      EXPECT_EQ(messageOf(reply), s.message) << reply.body;
    }
  };
  // Loaded at start-up, no reload asked for.
  expect({{"/api/v1/langs", 200, "message_ok-en"}});

  ASSERT_TRUE(database.Stop()) << database.Log();
  // No language can be read, so the messages are the keys; the reload keeps
  // the cache it had.
  expect({{"/api/v1/langs", 400, "message_nok"},
          {"/api/v1/translations/reload", 500, "langs_not_loaded"},
          {"/api/v1/translations?lang_id=1&scope=Backend&components=be", 200, "translations_loaded"}});
  // The message above shows only a key, so the items are checked too: they still hold the texts
  // loaded before the database went away, after a reload that failed.
  Reply cached = fetch(server.Port(), "/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_NE(cached.body.find(R"("message_ok":"message_ok-en")"), std::string::npos) << cached.body;

  // Nothing is seeded again and the server is not restarted, so the database has to return at the
  // same address with its rows. The first request already gets a translated message, before the
  // reload is asked for.
  ASSERT_TRUE(database.Start()) << database.Log();
  expect({{"/api/v1/langs", 200, "message_ok-en"}, {"/api/v1/translations/reload", 200, "langs_loaded-en"}});
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
