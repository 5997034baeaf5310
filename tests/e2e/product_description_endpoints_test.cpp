// The product text endpoints of the running server, signed in with a token
// from a real login, against the real ps_product_lang table and the fake
// translation server over a TLS gRPC channel: the guard in front, reading,
// saving in each body form with its refusals, the status of every failure,
// and translating with good, unusable, failed and unanswered replies, and
// saving a translation back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/translation_fake.hpp"
#include "../support/eventually.hpp"
#include "../support/overlapping.hpp"
#include "database_suite.hpp"
#include "model/productDescription.hpp"

namespace korvo::e2e {
namespace {

// Ordered, so that comparing a reply also compares the order of its keys.
using json = nlohmann::ordered_json;
using Texts = std::map<std::string, std::string>;

// Every server this suite starts takes this value through translateEnv, so a token issued by one
// of them is accepted by the others. Tests that start a second server rely on that and reuse
// bearer_ instead of signing in again.
constexpr const char* kSecret = "e2e-product-key";
constexpr const char* kEmail = "pd-editor@shop.test";
constexpr const char* kPassword = "Correct1Horse";
// SetUp deletes by kProduct before each test. Some queries below spell these values out
// (productID=7, productShopID=2, productLangID=3 for kEn), so a change here has to be repeated
// there.
constexpr std::uint64_t kProduct = 7, kShop = 2;
// Languages; en is the default, so requests get its texts.
constexpr std::uint64_t kEn = 3, kPl = 5, kDe = 6, kCs = 8, kIt = 9;

// The server's texts of the answers checked here, in English.
const std::vector<testdb::Text> kTexts = {
    {kEn, "Backend", "product_description", "successfully_updated_fields", "Fields updated successfully"},
    {kEn, "Backend", "error", "err_invalid_body", "Invalid request body"},
    {kEn, "Backend", "error", "err_bad_attribute", "Bad attribute"},
    {kEn, "Backend", "error", "err_bad_field", "This field can not be updated"},
    {kEn, "Backend", "error", "err_invalid_html", "Text is not XHTML"},
    {kEn, "Backend", "error", "err_openai_bad_output", "The translation does not fit the text"},
    {kEn, "Backend", "error", "err_internal_server_error", "Internal server error"},
    {kEn, "Backend", "error", "err_value_does_not_fit", "Value does not fit"},
    {kEn, "Backend", "error", "err_text_changed", "Changed by someone else"},
    {kEn, "Backend", "error", "err_revision_not_found", "No such revision"},
};
// The message texts in these expected bodies repeat those in kTexts, which Prepare stores in the
// database; a text changed in one place has to change in the other.
const json kSaved = {{"message", "Fields updated successfully"}};
const json kInvalidBody = {{"error", "Invalid request body"}};
const json kBadAttribute = {{"error", "Bad attribute"}};
const json kBadField = {{"error", "This field can not be updated"}};
const json kInvalidXHTML = {{"error", "Text is not XHTML"}};
const json kBadOutput = {{"error", "The translation does not fit the text"}};
const json kInternal = {{"error", "Internal server error"}};
const json kTextChanged = {{"error", "Changed by someone else"}};
const json kNoRevision = {{"error", "No such revision"}};
// The server joins the catalogue text and the column name with a colon and a blank, so
// doesNotFit("name") is {"error": "Value does not fit: name"}.
json doesNotFit(const std::string& field) { return {{"error", "Value does not fit: " + field}}; }

constexpr std::string_view kBase = "/api/v1/restricted/product-description/";

// Returns the query without a leading "?", so that callers can append parameters such as
// "&limit=2". rowQuery(kEn) gives "productID=7&productShopID=2&productLangID=3".
std::string rowQuery(std::uint64_t lang) {
  return "productID=" + std::to_string(kProduct) + "&productShopID=" + std::to_string(kShop) +
         "&productLangID=" + std::to_string(lang);
}

// A translation names two languages where a row names one: translateQuery(kEn, kPl) ends in
// "&productFromLangID=3&productToLangID=5". The shop and product are the same for both sides.
std::string translateQuery(std::uint64_t from, std::uint64_t to) {
  return "productID=" + std::to_string(kProduct) + "&productShopID=" + std::to_string(kShop) +
         "&productFromLangID=" + std::to_string(from) + "&productToLangID=" + std::to_string(to);
}

// A request body with its Content-Type (none when absent).
struct Body {
  // With nullopt, send() leaves the header out altogether, which is a case of its own in
  // RefusedSaves.
  std::optional<std::string> contentType;
  std::string text;
};
Body jsonBody(const json& value) { return {"application/json", value.dump()}; }
// The text goes out as given, so the caller does the percent-encoding. That lets tests send bytes
// that are not valid UTF-8, such as "name=%FF".
Body formBody(std::string text) { return {"application/x-www-form-urlencoded", std::move(text)}; }

// The JSON form of a row: all fifteen keys in their order, the texts empty
// unless given.
json rowJson(std::uint64_t lang, const Texts& texts) {
  // The three ids are numbers and the texts are strings; insertRow tells them apart by that. The
  // text keys follow the order of model::kProductTextColumns, and since json is ordered here, a
  // reply with the same values in another order does not compare equal. An entry of texts whose
  // key is no text column is dropped silently.
  json row = {{"product_id", kProduct}, {"shop_id", kShop}, {"lang_id", lang}};
  for (const model::ProductTextColumn& text : model::kProductTextColumns) {
    const std::string key(text.column);
    auto it = texts.find(key);
    row[key] = it == texts.end() ? "" : it->second;
  }
  return row;
}

// A stored row with every text column filled.
const Texts kStored = {
    {"description", "<p class='x'>Hello <b>world</b></p>"},
    {"description_short", "<i>Warm</i>"},
    {"link_rewrite", "wool-sock"},
    {"meta_description", "A warm sock"},
    {"meta_keywords", "sock, wool"},
    {"meta_title", "Sock"},
    {"name", "Wool sock"},
    {"available_now", "In stock"},
    {"available_later", "Soon"},
    {"delivery_in_stock", "1 day"},
    {"delivery_out_stock", "2 weeks"},
    {"usage", "<p>Wash cold</p>"},
};

// The tests share one server, one fake translation server and one login, all held in static
// members. Prepare has to run before Env, because Env asks translation_ for its address and
// credentials. What a test changes in the rows and revisions of kProduct is cleared by the next
// SetUp; tests that need other settings start a server of their own with start().
class ProductDescriptionEndpoints : public DatabaseSuite<ProductDescriptionEndpoints> {
 public:
  // The fake translation server, and the texts, which the server loads at start-up.
  static bool Prepare() {
    // The fake is created first and its start error checked before the database is touched. A
    // false return here or below means the suite has nothing to run against, and SetUp fails each
    // test if the fake is absent or did not start.
    translation_ = std::make_unique<fakes::FakeTranslationServer>();
    if (!translation_->StartError().empty()) return false;
    // English is the one language seeded with the extra true, which makes it the default. Language
    // 999 in StatusOfEachQuery depends on not being in this list.
    auto seeded =
        testdb::SeedLocalization(*db_, {{kEn, "en", true}, {kPl, "pl"}, {kDe, "de"}, {kCs, "cs"}, {kIt, "it"}}, kTexts);
    EXPECT_TRUE(seeded) << seeded.error().Message();
    return seeded.has_value();
  }
  static std::vector<std::string> Env() {
    // Every revision kept, so that tests can count them; the trimming has
    // a test of its own.
    return translateEnv({"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort_), "PRODUCT_REVISIONS_KEEP=0"});
  }
  static void TearDownTestSuite() {
    // The base class is torn down while the fake still exists, since the suite's server is
    // configured with the fake's endpoint. Emptying bearer_ makes SetUp sign in again if the suite
    // runs a second time in the same process, as with --gtest_repeat.
    DatabaseSuite::TearDownTestSuite();
    translation_.reset();
    bearer_.clear();
  }

 protected:
  void SetUp() override {
    // Checked before anything else, because the tests use translation_ without a null check; a
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(translation_ && translation_->StartError().empty()) << "the fake translation server did not start";
    DatabaseSuite::SetUp();
    // One login serves the whole suite. signIn returns an empty string on failure, so bearer_
    // stays empty and the next test tries again rather than running with a bad header.
    if (bearer_.empty()) bearer_ = signIn(Port());
    ASSERT_FALSE(bearer_.empty()) << "the login failed";
    // Clears all shops and languages of the product, so a test starts without rows: kPl is a
    // missing row until a test creates it, and revisionCount() starts at zero.
    exec("DELETE FROM ps_product_lang WHERE id_product = ?", {kProduct});
    exec("DELETE FROM korvo_product_revisions WHERE id_product = ?", {kProduct});
  }

  // Sign-in with kSecret and the fake translation server, then extra.
  static std::vector<std::string> translateEnv(const std::vector<std::string>& extra) {
    // Points the server's translation client at the fake: its credentials file, its endpoint and
    // the root certificate that its TLS channel needs. Both the suite's server and those from
    // start() are built on this list, so they differ just in extra.
    const auto translate = translation_->Config();
    return SignInEnv(kSecret) +
           std::vector<std::string>{"GOOGLE_CREDENTIALS_FILE=" + translate.CredentialsFile,
                                    "GOOGLE_TRANSLATE_ENDPOINT=" + translate.Endpoint,
                                    "GOOGLE_TRANSLATE_ROOT_CERTS=" + translate.RootCerts} +
           extra;
  }
  // A server reaching the test database and the fake translation server.
  static std::unique_ptr<Server> start(const TempDir& dir, const std::vector<std::string>& extra) {
    // The caller owns the server and the directory. Tests declare the TempDir before the server,
    // so the server is destroyed first and its directory outlives it.
    return std::make_unique<Server>(dir, DatabaseEnv(*cfg_) + translateEnv(extra));
  }

  // An active, verified account logged in through the server; the
  // Authorization header line with its access token, empty on failure.
  static std::string signIn(std::uint16_t port) {
    // Deleting first lets the same address be inserted again after an earlier run. The account
    // then has a new id, which is why accountID() looks it up instead of using a constant.
    exec("DELETE FROM korvo_customers WHERE email = ?", {std::string(kEmail)});
    InsertAccount(kEmail, kPassword);
    Reply reply =
        send(port, "POST", "/api/v1/public/auth/login", "", jsonBody({{"email", kEmail}, {"password", kPassword}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With the last argument false, parse returns a discarded value for text that is not JSON
    // instead of throwing; is_object() is then false. Indexing a non-const object with a missing
    // key inserts a null, so a reply without access_token also ends in the empty string.
    auto body = json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body["access_token"].is_string()) return "";
    // The line ends in CRLF, so further header lines can be appended directly, as callIf does with
    // If-Match.
    return "Authorization: Bearer " + body["access_token"].get<std::string>() + "\r\n";
  }

  static void exec(std::string_view sql, const std::vector<db::Param>& params) { Exec(sql, params); }

  static void insertRow(std::uint64_t lang, const Texts& texts) {
    // Going through rowJson fills each text column not named in texts with an empty string, so the
    // INSERT lists all of them and a later read can be compared with rowJson(lang, texts).
    json row = rowJson(lang, texts);
    std::vector<db::Param> params = {kProduct, kShop, lang};
    std::string columns = "id_product, id_shop, id_lang", marks = "?, ?, ?";
    // columns, marks and params grow together, one entry per text; the ids are already in all
    // three and are skipped as non-strings. With twelve texts the statement has fifteen marks and
    // fifteen parameters.
    for (const auto& [key, value] : row.items()) {
      if (!value.is_string()) continue;
      // The names put into the SQL come from the model's column list, while the values are bound.
      // The backticks are needed for the usage column, because USAGE is a reserved word in
      // MariaDB.
      columns += ", `" + key + "`";
      marks += ", ?";
      params.emplace_back(value.get<std::string>());
    }
    exec("INSERT INTO ps_product_lang (" + columns + ") VALUES (" + marks + ")", params);
  }

  // credential is a block of complete header lines, each ending in CRLF, or empty for a request
  // that is not signed in. target already includes the query string.
  static Reply send(std::uint16_t port, std::string_view method, const std::string& target,
                    const std::string& credential, const Body& body = {}) {
    std::string headers = credential;
    if (body.contentType) headers += "Content-Type: " + *body.contentType + "\r\n";
    return Send(port, method, target, body.text, headers);
  }

  // A signed-in request to a route of the group.
  static Reply call(std::string_view method, std::string_view route, const std::string& query, const Body& body = {}) {
    // Talks to the suite's server with the suite's token; for a server from start(), tests use
    // send() with its port. The question mark is added here, so query must not begin with one.
    return send(server_->Port(), method, std::string(kBase) + std::string(route) + "?" + query, bearer_, body);
  }
  static Reply read(const std::string& query) { return call("GET", "get-product-description", query); }
  static Reply save(const std::string& query, const Body& body) {
    return call("POST", "save-product-description", query, body);
  }
  static Reply translate(const std::string& query) { return call("GET", "translate-product-description", query); }

  // A signed-in request with an If-Match header.
  static Reply callIf(std::string_view method, std::string_view route, const std::string& query,
                      const std::string& ifMatch, const Body& body = {}) {
    // ifMatch is sent as written, without added quotes, so a test can send a quoted tag, a weak
    // tag, a list or "*".
    return send(server_->Port(), method, std::string(kBase) + std::string(route) + "?" + query,
                bearer_ + "If-Match: " + ifMatch + "\r\n", body);
  }
  // A reply without the header gives an empty string. Two readings of a missing row therefore
  // compare equal, so a test that must show a row is still missing also checks the read's status.
  static std::string etagOf(std::uint64_t lang) { return read(rowQuery(lang)).Header("etag").value_or(""); }
  static std::uint64_t accountID() {
    auto row = db_->First("SELECT id FROM korvo_customers WHERE email = ?", {std::string(kEmail)});
    return row ? row->Uint(0) : 0;
  }
  // Counts over all shops and languages of kProduct. A failed query also gives 0, so comparing
  // with an expected count above zero is the stronger check.
  static std::uint64_t revisionCount() {
    auto row = db_->First("SELECT COUNT(*) FROM korvo_product_revisions WHERE id_product = ?", {kProduct});
    return row ? row->Uint(0) : 0;
  }

  // Chosen once per process, so that Env, which gives it to the suite's server, and the metrics
  // test, which scrapes it, use the same port. Servers from start() are not given it.
  static inline std::uint16_t managementPort_ = FreePort();
  static inline std::unique_ptr<fakes::FakeTranslationServer> translation_;
  static inline std::string bearer_;
};

// The status and the parsed body of a reply, for comparing both at once.
std::pair<int, json> answer(const Reply& reply) { return {reply.status, json::parse(reply.body, nullptr, false)}; }
// The expected side of a comparison. Having the same pair type on both sides lets one EXPECT_EQ
// report a wrong status together with the body that came with it, and a reply that is not JSON
// simply compares unequal.
std::pair<int, json> answer(int status, const json& body) { return {status, body}; }

// Covers a read, a save and a translation without credentials, all with a stored row and, apart
// from the last request, a good query, so the missing token is the sole reason for the 401.
TEST_F(ProductDescriptionEndpoints, TheGuardRefusesRequestsWithoutAToken) {
  insertRow(kEn, kStored);
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "get-product-description?" + rowQuery(kEn)},
      {"POST", "save-product-description?" + rowQuery(kEn)},
      {"GET", "translate-product-description?" + translateQuery(kEn, kPl)},
      // The guard runs before the query is looked at.
      {"GET", "get-product-description?productID=x"},
  };
  for (const auto& [method, route] : requests) {
    SCOPED_TRACE(method + " " + route);
    Reply reply = send(server_->Port(), method, std::string(kBase) + route, "", jsonBody({{"name", "x"}}));
    EXPECT_EQ(answer(reply), answer(401, {{"error", "authorization token required"}}));
  }
  // The refused save carried a valid body for this very row; the unchanged texts show that it was
  // stopped before writing, and the 200 shows that the same query works once signed in.
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, kStored)));
}

// Two texts are stored and the rest are empty; the empty ones must still appear as keys with "",
// not be left out.
TEST_F(ProductDescriptionEndpoints, AReadListsAllFifteenKeys) {
  insertRow(kEn, {{"name", "Only a name"}, {"usage", "<p>Tom &amp; Jerry</p>"}});

  Reply reply = read(rowQuery(kEn));

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(reply.body), rowJson(kEn, {{"name", "Only a name"}, {"usage", "<p>Tom &amp; Jerry</p>"}}));
  EXPECT_NE(reply.body.find(R"("usage":"\u003cp\u003eTom \u0026amp; Jerry\u003c/p\u003e")"), std::string::npos)
      << reply.body;
}

// Each body form saves, and a read shows exactly what was saved.
TEST_F(ProductDescriptionEndpoints, SavesInEveryBodyForm) {
  // {} creates the missing row with empty texts.
  EXPECT_EQ(answer(save(rowQuery(kPl), jsonBody(json::object()))), answer(200, kSaved));
  // The same read answers 500 while a row is missing, so this 200 shows that the empty save
  // created it.
  EXPECT_EQ(answer(read(rowQuery(kPl))), std::pair(200, rowJson(kPl, {})));

  // want follows the row through the saves below. Comparing the whole row after each one shows
  // that a save leaves the columns it does not name as they were.
  Texts want = kStored;
  insertRow(kEn, kStored);
  // The empty usage has to clear the stored text, not be taken as a field left out. The break is
  // written <br/> because the description must be well-formed; RefusedSaves sends the unclosed
  // form.
  const json changes = {{"description", "<p>A<br/>B</p>"}, {"name", "Tom & Jerry"}, {"usage", ""}};
  EXPECT_EQ(answer(save(rowQuery(kEn), jsonBody(changes))), answer(200, kSaved));
  for (const auto& [key, value] : changes.items()) want[key] = value.get<std::string>();
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, want)));

  // A form: every field, the last of a repeated one; a charset is ignored.
  Body form = formBody("meta_title=New+title&available_now=soon&available_now=now%21");
  form.contentType = *form.contentType + "; charset=UTF-8";
  EXPECT_EQ(answer(save(rowQuery(kEn), form)), answer(200, kSaved));
  // Form decoding turns "New+title" into "New title" and "now%21" into "now!"; of the two
  // available_now values, "soon" and then "now%21", the second is kept.
  want["meta_title"] = "New title";
  want["available_now"] = "now!";
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, want)));

  // The column counts characters, not bytes: 128 two-byte letters fit a name.
  std::string letters;
  // Each turn adds one letter of two bytes, so the name is 128 characters and 256 bytes long. A
  // limit that counted bytes would refuse it.
  for (int i = 0; i < 128; ++i) letters += "\xC5\x82";
  EXPECT_EQ(answer(save(rowQuery(kEn), jsonBody({{"name", letters}}))), answer(200, kSaved));
  want["name"] = letters;
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, want)));

  // The line break before each "--XyZ" belongs to the delimiter, not to the value, so the saved
  // text is "<b>Short</b>" with nothing after it. The final "--XyZ--" ends the body.
  Body multipart = {"multipart/form-data; boundary=XyZ",
                    "--XyZ\r\nContent-Disposition: form-data; name=\"description_short\"\r\n\r\n<b>Short</b>\r\n"
                    "--XyZ\r\nContent-Disposition: form-data; name=\"meta_description\"\r\n\r\nMeta\r\n--XyZ--\r\n"};
  EXPECT_EQ(answer(save(rowQuery(kEn), multipart)), answer(200, kSaved));
  want["description_short"] = "<b>Short</b>";
  want["meta_description"] = "Meta";
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, want)));
}

// Parallel first saves of one missing row: every save succeeds, and the row
// holds exactly one of the bodies, whole.
TEST_F(ProductDescriptionEndpoints, ParallelFirstSavesOfAMissingRowAllSucceed) {
  // Rounds of fresh rows for about two seconds.
  constexpr int kSavers = 64;
  // The time is checked between rounds, so a round that has begun is finished; the limit of 100
  // rounds caps the run on a fast machine.
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int round = 0; round < 100 && std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round uses a product number of its own from 1000 up, so each starts with a missing row.
    // SetUp does not clear these products; the DELETE before the round removes what an aborted
    // earlier run left, and the one at the end cleans up.
    const std::uint64_t product = 1000 + round;
    exec("DELETE FROM ps_product_lang WHERE id_product = ?", {product});
    const std::string query = "productID=" + std::to_string(product) + "&productShopID=2&productLangID=3";
    std::vector<int> statuses(kSavers);
    // The latch holds every thread until all have built their bodies, so that the requests go out
    // together and many find the row missing. Its count must equal the number of threads: with
    // fewer threads they would wait forever.
    std::latch start(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        const Body body = jsonBody({{"name", "name " + n},
                                    {"meta_title", "title " + n},
                                    {"available_now", "now " + n},
                                    {"description", "<p>" + n + "</p>"}});
        start.arrive_and_wait();
        // Each thread writes just its own element of a vector that is already full size, and the
        // elements are read after the joins, so no lock is needed.
        statuses[i] = call("POST", "save-product-description", query, body).status;
      });
    }
    for (auto& saver : savers) saver.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kSavers);

    Reply reply = call("GET", "get-product-description", query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json row = json::parse(reply.body);
    // Any saver may have written last, so the stored name tells which: "name 17" gives n = "17",
    // and the row must then hold "title 17", "now 17" and "<p>17</p>". Texts from two different
    // bodies would fail here.
    const std::string name = row["name"];
    ASSERT_TRUE(name.starts_with("name ")) << reply.body;
    const std::string n = name.substr(5);
    EXPECT_EQ(row["meta_title"], "title " + n) << reply.body;
    EXPECT_EQ(row["available_now"], "now " + n) << reply.body;
    EXPECT_EQ(row["description"], "<p>" + n + "</p>") << reply.body;
    exec("DELETE FROM ps_product_lang WHERE id_product = ?", {product});
  }
}

// A refused save changes nothing.
TEST_F(ProductDescriptionEndpoints, RefusedSaves) {
  insertRow(kEn, kStored);
  struct Case {
    std::string name;
    std::string query;
    Body body;
    int status;
    json error;
  };
  // Two cases pair an acceptable field with a refused one, so that the read at the end would show
  // a partial save. Lengths are tested with 200 characters against 128 and 513 against 512. %FF
  // never occurs in UTF-8, %ED%A0%80 encodes the surrogate U+D800, and %C3 followed by "<" is a
  // lead byte without its second byte. jsonBody({"name", "x"}) builds an array, since an object
  // needs key and value pairs.
  const Case cases[] = {
      {"a number", rowQuery(kEn), jsonBody({{"name", 5}}), 400, kInvalidBody},
      {"a null", rowQuery(kEn), jsonBody({{"name", nullptr}}), 400, kInvalidBody},
      {"an array", rowQuery(kEn), jsonBody({"name", "x"}), 400, kInvalidBody},
      {"an empty JSON body", rowQuery(kEn), {"application/json", ""}, 400, kInvalidBody},
      {"text/plain", rowQuery(kEn), {"text/plain", R"({"name":"x"})"}, 400, kInvalidBody},
      {"no Content-Type", rowQuery(kEn), {std::nullopt, R"({"name":"x"})"}, 400, kInvalidBody},
      {"a key outside the whitelist", rowQuery(kEn), jsonBody({{"name", "ok"}, {"link_rewrite", "x"}}), 400, kBadField},
      {"a key in another letter case", rowQuery(kEn), formBody("Name=x"), 400, kBadField},
      {"an unclosed br in the description", rowQuery(kEn), jsonBody({{"description", "<p>A<br>B</p>"}}), 400,
       kInvalidXHTML},
      {"an unclosed paragraph in the usage, from a form", rowQuery(kEn), formBody("usage=%3Cp%3Eopen"), 400,
       kInvalidXHTML},
      {"the query is read before the body", "productID=7&productShopID=2", {"text/plain", "x"}, 400, kBadAttribute},
      {"a name longer than its 128 characters", rowQuery(kEn), jsonBody({{"name", std::string(200, 'n')}}), 400,
       doesNotFit("name")},
      {"a meta description longer than its 512", rowQuery(kEn),
       jsonBody({{"meta_title", "ok"}, {"meta_description", std::string(513, 'm')}}), 400,
       doesNotFit("meta_description")},
      {"a name that is not UTF-8", rowQuery(kEn), formBody("name=%FF"), 400, doesNotFit("name")},
      {"a lone surrogate", rowQuery(kEn), formBody("available_now=%ED%A0%80"), 400, doesNotFit("available_now")},
      {"a description that is not UTF-8", rowQuery(kEn), formBody("description=%3Cp%3E%C3%3C%2Fp%3E"), 400,
       doesNotFit("description")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(save(c.query, c.body)), answer(c.status, c.error));
  }
  // One read after all the cases is enough: whichever of them had written something, the row would
  // no longer equal kStored.
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, kStored)));
}

TEST_F(ProductDescriptionEndpoints, StatusOfEachQuery) {
  insertRow(kEn, kStored);
  // Completes a query that sets just productID, so that in those cases the product number is what
  // decides the status.
  const std::string rest = "&productShopID=2&productLangID=3";
  const std::string translateRest = "&productShopID=2&productFromLangID=3&productToLangID=5";
  struct Case {
    std::string route;
    std::string query;
    int status;
    std::optional<json> error;  // nothing: the row
  };
  // %2B7 decodes to "+7" and counts as 7, as does 007. Of a repeated query parameter the first
  // value counts, the opposite of a repeated form field. 9223372036854775808 is one above the
  // largest signed 64-bit number and is refused as malformed with 400, while -1 is read as a
  // number and fails later with 500, as do product 8, which has no row, and language 999.
  const Case cases[] = {
      {"get-product-description", "productID=7" + rest, 200, std::nullopt},
      {"get-product-description", "productID=%2B7" + rest, 200, std::nullopt},
      {"get-product-description", "productID=007" + rest, 200, std::nullopt},
      {"get-product-description", "productID=7&productID=x" + rest, 200, std::nullopt},
      {"get-product-description", "productID=7&productLangID=3", 400, kBadAttribute},
      {"get-product-description", "productID=7&productShopID=&productLangID=3", 400, kBadAttribute},
      {"get-product-description", "productID=12a" + rest, 400, kBadAttribute},
      // A "+" in a query string is a blank.
      {"get-product-description", "productID=+7" + rest, 400, kBadAttribute},
      {"get-product-description", "productID=%207" + rest, 400, kBadAttribute},
      {"get-product-description", "productID=9223372036854775808" + rest, 400, kBadAttribute},
      {"get-product-description", "productID=-1" + rest, 500, kInternal},
      {"get-product-description", "productID=8" + rest, 500, kInternal},
      {"save-product-description", "productID=7&productShopID=2&productLangID=3x", 400, kBadAttribute},
      {"translate-product-description", "productID=7&productShopID=2&productFromLangID=3", 400, kBadAttribute},
      {"translate-product-description", "productID=-1" + translateRest, 500, kInternal},
      {"translate-product-description", "productID=7&productShopID=2&productFromLangID=3&productToLangID=999", 500,
       kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + "?" + c.query);
    // The empty JSON object is sent with every request, though it matters to none: the one save
    // here already fails on its query. A case without an error expects the stored English row.
    Reply reply = call(c.route.starts_with("save") ? "POST" : "GET", c.route, c.query, jsonBody(json::object()));
    EXPECT_EQ(answer(reply), answer(c.status, c.error.value_or(rowJson(kEn, kStored))));
  }
}

TEST_F(ProductDescriptionEndpoints, TranslatesIntoTheSourceMarkupWithoutStoring) {
  insertRow(kEn, kStored);
  // The reply has eight tagged texts, each under its own element. It names no link_rewrite,
  // meta_keywords, delivery_in_stock or delivery_out_stock, so those four must come from the
  // source row.
  translation_->ScriptReply(
      "pl",
      "<translation_of_product_description><p>Witaj <b>świecie</b></p></translation_of_product_description>"
      "<translation_of_product_short_description><i>Ciepła</i></translation_of_product_short_description>"
      "<translation_of_product_meta_description>Ciepła skarpeta</translation_of_product_meta_description>"
      "<translation_of_product_meta_title>Skarpeta</translation_of_product_meta_title>"
      "<translation_of_product_name>Wełniana skarpeta</translation_of_product_name>"
      "<translation_of_product_available_now>Dostępna</translation_of_product_available_now>"
      "<translation_of_product_available_later>Wkrótce</translation_of_product_available_later>"
      "<translation_of_product_usage><p>Prać w zimnej</p></translation_of_product_usage>");

  Reply reply = translate(translateQuery(kEn, kPl));

  // Starting from the source row covers the four texts that are not translated; the eight
  // assignments replace the rest.
  Texts want = kStored;
  // The scripted reply has a bare <p>. The class comes from the source markup, which the
  // translated text is fitted into, and its single quotes come back as double quotes.
  want["description"] = "<p class=\"x\">Witaj <b>świecie</b></p>";
  want["description_short"] = "<i>Ciepła</i>";
  want["meta_description"] = "Ciepła skarpeta";
  want["meta_title"] = "Skarpeta";
  want["name"] = "Wełniana skarpeta";
  want["available_now"] = "Dostępna";
  want["available_later"] = "Wkrótce";
  want["usage"] = "<p>Prać w zimnej</p>";
  EXPECT_EQ(answer(reply), std::pair(200, rowJson(kPl, want)));
  // The markup goes to the service without its attributes: the stored <p class='x'> is sent as a
  // plain <p>.
  EXPECT_TRUE(
      translation_->LastRequest().starts_with("Translate to pl without changing the html structure.\n\n"
                                              "<translation_of_product_description><p>Hello <b>world</b></p>"))
      << translation_->LastRequest();
  // The Polish row is still missing, so the read fails; the translation was returned but not
  // stored.
  EXPECT_EQ(answer(read(rowQuery(kPl))), answer(500, kInternal));
}

// The request's id goes to the translation service as metadata, so both
// sides' logs can be matched.
TEST_F(ProductDescriptionEndpoints, PassesTheRequestIDToTheTranslationService) {
  insertRow(kEn, kStored);
  // The reply holds just a name, which is too little for the stored row. That does not matter
  // here: the test ignores the outcome and looks at what the service received.
  translation_->ScriptReply("pl", "<translation_of_product_name>Skarpeta</translation_of_product_name>");
  send(server_->Port(), "GET", std::string(kBase) + "translate-product-description?" + translateQuery(kEn, kPl),
       bearer_ + "X-Request-ID: trace-42\r\n");
  // The line feeds on both sides make the match cover a whole entry, so a longer id that merely
  // begins with trace-42 would not pass.
  EXPECT_NE(translation_->LastRequestFields().find("\nrequest_id=trace-42\n"), std::string::npos)
      << translation_->LastRequestFields();
}

// Ampersands in a plain-text name and in markup survive a translation that
// is then saved back and read again.
TEST_F(ProductDescriptionEndpoints, ATranslationSavesBackWithItsAmpersandsIntact) {
  // The same character is stored in two ways: bare in the name, which is plain text, and as
  // "&amp;" in the description, which is markup.
  insertRow(kEn, {{"name", "Tom & Jerry"}, {"description", "<p>Black &amp; White <b>shoes</b></p>"}});
  // The name is scripted in its escaped form because that is how it reaches the service. In the
  // answer it has to be plain again, "Tomek & Jerry", while the description keeps "&amp;".
  translation_->ScriptTranslation("pl", {{"Tom &amp; Jerry", "Tomek &amp; Jerry"},
                                         {"Black &amp; White", "Czarny &amp; Bia\xC5\x82y"},
                                         {"shoes", "buty"}});

  Reply translated = translate(translateQuery(kEn, kPl));

  const json want =
      rowJson(kPl, {{"name", "Tomek & Jerry"}, {"description", "<p>Czarny &amp; Bia\xC5\x82y <b>buty</b></p>"}});
  ASSERT_EQ(answer(translated), std::pair(200, want));
  // Just the eight translated texts are sent back. The whole row could not be, since a save
  // refuses keys such as link_rewrite. The columns left out are empty in the source too, so the
  // read below can still be compared with the full translated row.
  json updates = json::object();
  for (const char* key : {"description", "description_short", "meta_description", "meta_title", "name", "available_now",
                          "available_later", "usage"}) {
    updates[key] = want[key];
  }
  EXPECT_EQ(answer(save(rowQuery(kPl), jsonBody(updates))), answer(200, kSaved));
  EXPECT_EQ(answer(read(rowQuery(kPl))), std::pair(200, want));
}

// Quotes, backslashes and line feeds, which the reply's text form escapes,
// come back as they were sent, in plain texts, markup texts and alt texts.
TEST_F(ProductDescriptionEndpoints, TranslatedTextsComeBackAsSent) {
  // Each text has characters that need escaping in a different place: a line feed and quotes in a
  // plain text, a backslash, a line feed between two elements, and quotes inside an attribute.
  const Texts source = {{"name", "x\n\"q\""},
                        {"meta_title", "back\\slash"},
                        {"description", "<p>First</p>\n<p>Second</p>"},
                        {"usage", "<p><img src='s.png' alt='Red \"shoe\"'/></p>"}};
  insertRow(kEn, source);
  translation_->ScriptTranslation("pl", {{"First", "Pierwszy"}, {"Second", "Drugi"}, {"Red", "Czerwony"}});

  // The name and the meta title contain none of the scripted words, so they must come back exactly
  // as stored; the description and the usage change just in the words that were translated.
  Texts want = source;
  want["description"] = "<p>Pierwszy</p>\n<p>Drugi</p>";
  // The attribute is written with double quotes now, so the quotes within the alt text have to
  // become &quot;.
  want["usage"] = "<p><img src=\"s.png\" alt=\"Czerwony &quot;shoe&quot;\"/></p>";
  EXPECT_EQ(answer(translate(translateQuery(kEn, kPl))), std::pair(200, rowJson(kPl, want)));
}

TEST_F(ProductDescriptionEndpoints, TranslationFailures) {
  insertRow(kEn, kStored);
  // The reply lacks the usage.
  translation_->ScriptReply(
      "de",
      "<translation_of_product_description><p>Hallo <b>Welt</b></p></translation_of_product_description>"
      "<translation_of_product_short_description><i>Warm</i></translation_of_product_short_description>"
      "<translation_of_product_meta_description>M</translation_of_product_meta_description>"
      "<translation_of_product_meta_title>T</translation_of_product_meta_title>"
      "<translation_of_product_name>N</translation_of_product_name>"
      "<translation_of_product_available_now>A</translation_of_product_available_now>"
      "<translation_of_product_available_later>L</translation_of_product_available_later>");
  translation_->ScriptStatus("cs", grpc::StatusCode::UNAVAILABLE, "the model is resting");

  // The two failures differ in status: a reply that arrived but lacks the usage gives 503 with a
  // message of its own, while an error from the service gives the general 500.
  EXPECT_EQ(answer(translate(translateQuery(kEn, kDe))), answer(503, kBadOutput));
  EXPECT_EQ(answer(translate(translateQuery(kEn, kCs))), answer(500, kInternal));
  // The client sees just "Internal server error"; the service's status code and message go to the
  // server's standard output.
  EXPECT_NE(server_->Proc().Stdout().find("rpc error: code = Unavailable desc = the model is resting\n"),
            std::string::npos)
      << server_->Proc().Stdout();
}

// A translation service that never answers holds the request only until
// GOOGLE_TRANSLATE_TIMEOUT.
TEST_F(ProductDescriptionEndpoints, AnUnansweredTranslationEndsAtTheDeadline) {
  insertRow(kEn, kStored);
  translation_->ScriptStall("it");
  TempDir dir;
  // The short limit is why this test needs its own server. The suite's token is valid there
  // because start() uses the same signing key and database.
  auto server = start(dir, {"GOOGLE_TRANSLATE_TIMEOUT=1s"});
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();

  Reply reply = send(server->Port(), "GET",
                     std::string(kBase) + "translate-product-description?" + translateQuery(kEn, kIt), bearer_);

  EXPECT_EQ(answer(reply), answer(500, kInternal));
  EXPECT_NE(server->Proc().Stdout().find("rpc error: code = DeadlineExceeded"), std::string::npos)
      << server->Proc().Stdout();
  // Exit status 0 shows that the abandoned call does not keep the server from stopping cleanly.
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e

namespace korvo::e2e {
namespace {

// A read carries a strong tag of the row's texts: the same for the same
// texts, another after any change; a save answers with the new one.
TEST_F(ProductDescriptionEndpoints, ReadsAndSavesCarryTheRowsETag) {
  insertRow(kEn, kStored);
  insertRow(kPl, kStored);
  const std::string tag = etagOf(kEn);
  // The size is tested first, so front() and back() are never called on an empty string. A weak
  // tag would begin with W and fail.
  EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_EQ(etagOf(kEn), tag);
  // The two rows have the same texts in different languages, so the tag depends on the texts and
  // not on the ids.
  EXPECT_EQ(etagOf(kPl), tag);

  Reply saved = save(rowQuery(kEn), jsonBody({{"name", "Other sock"}}));
  EXPECT_EQ(answer(saved), answer(200, kSaved));
  const std::string changed = etagOf(kEn);
  EXPECT_NE(changed, tag);
  // A client can make its next conditional save with the tag from this reply, without reading the
  // row again.
  EXPECT_EQ(saved.Header("etag"), changed);
  // Moving a character from one text to the next is a change too.
  insertRow(kDe, {{"name", "ab"}, {"meta_title", "c"}});
  insertRow(kCs, {{"name", "a"}, {"meta_title", "bc"}});
  EXPECT_NE(etagOf(kDe), etagOf(kCs));
}

// If-Match: a save writes only when the row still has the texts of the
// tag; otherwise 412 with the catalogue message and the current tag, and
// nothing written. A missing row is never created by a conditional save.
TEST_F(ProductDescriptionEndpoints, ConditionalSaves) {
  insertRow(kEn, kStored);
  const std::string current = etagOf(kEn);
  // Has the quotes of a real tag, so it is refused for not matching and not for its form.
  const std::string stale = "\"0123456789abcdef0123456789abcdef\"";
  // TAG stands for the stored row's tag when the case runs.
  struct Case {
    std::string what;
    std::uint64_t lang;
    std::string ifMatch;
    bool saves;
  };
  // The first four cases write nothing. Each later one saves a name containing its own
  // description, so the tag changes every time. The blanks around "*" and the empty element
  // between the two commas must be tolerated. The weak form must not match even though its value
  // is current, since If-Match uses the strong comparison.
  const Case cases[] = {
      {"a stale tag", kEn, stale, false},
      {"the weak form of the current tag", kEn, "W/TAG", false},
      {"a tag of another row, on a missing row", kPl, current, false},
      {"any row, of a missing row", kPl, "*", false},
      {"any row, of a stored row", kEn, " * ", true},
      {"the current tag in a list", kEn, stale + ",, TAG", true},
      {"the current tag", kEn, "TAG", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For the missing Polish row this is an empty string, before and after.
    const std::string before = etagOf(c.lang);
    std::string ifMatch = c.ifMatch;
    // The tag is read when the case runs, because an earlier case may have changed the row.
    // "W/TAG" becomes W/ followed by the quoted tag.
    if (size_t at = ifMatch.find("TAG"); at != std::string::npos) ifMatch.replace(at, 3, etagOf(kEn));
    const Reply reply = callIf("POST", "save-product-description", rowQuery(c.lang), ifMatch,
                               jsonBody({{"name", "Saved for " + c.what}}));
    const std::string after = etagOf(c.lang);
    if (c.saves) {
      EXPECT_EQ(answer(reply), answer(200, kSaved));
      EXPECT_EQ(json::parse(read(rowQuery(c.lang)).body)["name"], "Saved for " + c.what);
      EXPECT_EQ(reply.Header("etag"), after);
      // The next save against the tag that held is refused.
      const Reply again =
          callIf("POST", "save-product-description", rowQuery(c.lang), before, jsonBody({{"name", "late"}}));
      // before was the row's tag until the save above, so this is what a second editor who had
      // read the same version would get, along with the tag now in force.
      EXPECT_EQ(answer(again), answer(412, kTextChanged));
      EXPECT_EQ(again.Header("etag"), after);
    } else {
      EXPECT_EQ(answer(reply), answer(412, kTextChanged));
      // A refusal for a stored row carries its current tag, so that the client can tell what it
      // missed; a missing row has no tag to send.
      EXPECT_EQ(reply.Header("etag"), c.lang == kEn ? std::optional(before) : std::nullopt);
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(read(rowQuery(kPl)).status, 500) << "a refused save created the row";
}

// Seconds of overlapping saves against one tag: in every round exactly one
// writes; the others get 412 and the tag the winner left.
TEST_F(ProductDescriptionEndpoints, OverlappingConditionalSavesExactlyOneWinsPerETag) {
  insertRow(kEn, kStored);
  constexpr int kSavers = 8;
  const auto until = std::chrono::steady_clock::now() + 3s;
  int rounds = 0;
  for (; std::chrono::steady_clock::now() < until; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    // Read anew in each round, because the winner of the previous round changed it.
    const std::string tag = etagOf(kEn);
    std::vector<Reply> replies(kSavers);
    test::Overlapping(kSavers, [&](int i) {
      // The name is unique to the round and the saver, so a winning save always changes the texts
      // and with them the tag. With a repeated name the save would change nothing, and the tag
      // would go on matching for the savers after it.
      const std::string name = "round " + std::to_string(rounds) + " saver " + std::to_string(i);
      replies[i] = callIf("POST", "save-product-description", rowQuery(kEn), tag, jsonBody({{"name", name}}));
      return replies[i].status;
    });
    // Finds the first success; a second one would fail the loop below, which expects 412 from
    // everyone else. If replies[3] won round 5, the stored name must be "round 5 saver 3".
    auto winner = std::find_if(replies.begin(), replies.end(), [](const Reply& r) { return r.status == 200; });
    ASSERT_NE(winner, replies.end());
    const std::string winning =
        "round " + std::to_string(rounds) + " saver " + std::to_string(winner - replies.begin());
    const Reply row = read(rowQuery(kEn));
    EXPECT_EQ(json::parse(row.body)["name"], winning);
    for (const Reply& r : replies) {
      if (&r == &*winner) continue;
      EXPECT_EQ(answer(r), answer(412, kTextChanged));
      EXPECT_EQ(r.Header("etag"), row.Header("etag"));
    }
  }
  // Each winning save kept the version it replaced.
  EXPECT_EQ(revisionCount(), static_cast<std::uint64_t>(rounds));
}

// Every changing save keeps the replaced version: listed newest first in
// pages, shown with its texts, and restored as a new save of its own.
TEST_F(ProductDescriptionEndpoints, RevisionsAreListedShownAndRestored) {
  insertRow(kEn, kStored);
  // The first edit replaces "Wool sock" and "Sock", the second replaces "One", and the third
  // replaces "T1". That leaves three revisions, each holding just the texts its save changed.
  const json edits[] = {{{"name", "One"}, {"meta_title", "T1"}}, {{"name", "Two"}}, {{"meta_title", "T3"}}};
  for (const json& edit : edits) ASSERT_EQ(save(rowQuery(kEn), jsonBody(edit)).status, 200);
  // A save that changes nothing keeps nothing.
  ASSERT_EQ(save(rowQuery(kEn), jsonBody({{"name", "Two"}})).status, 200);

  const Reply first = call("GET", "revisions", rowQuery(kEn) + "&limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  const json page = json::parse(first.body);
  ASSERT_EQ(page["revisions"].size(), 2u) << first.body;
  const json& newest = page["revisions"][0];
  EXPECT_EQ(newest["fields"], json::array({"meta_title"}));
  EXPECT_EQ(newest["account_id"], accountID());
  EXPECT_EQ(newest["product_id"], kProduct);
  EXPECT_EQ(newest["lang_id"], kEn);
  EXPECT_EQ(page["revisions"][1]["fields"], json::array({"name"}));
  // The id of the last revision on the page is the cursor. Passing it as before continues with
  // older ones and does not repeat that one, so three revisions at two a page give two and then
  // one.
  EXPECT_EQ(page["next_before"], page["revisions"][1]["id"]);

  const Reply second = call("GET", "revisions", rowQuery(kEn) + "&limit=2&before=" + page["next_before"].dump());
  const json rest = json::parse(second.body);
  ASSERT_EQ(rest["revisions"].size(), 1u) << second.body;
  // Null marks the last page; there is nothing older to ask for.
  EXPECT_EQ(rest["next_before"], nullptr);
  const json oldest = rest["revisions"][0];
  // The first edit named the name before the title, but the fields are listed the other way round,
  // so their order does not follow the request.
  EXPECT_EQ(oldest["fields"], json::array({"meta_title", "name"}));

  // The oldest holds the texts before the first save.
  const Reply shown = call("GET", "revision", "id=" + oldest["id"].dump());
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(json::parse(shown.body)["texts"], json({{"meta_title", "Sock"}, {"name", "Wool sock"}}));

  // Restoring honours If-Match, then writes the texts back and keeps the
  // version it replaced.
  const std::string restore = "id=" + oldest["id"].dump();
  EXPECT_EQ(answer(callIf("POST", "restore", restore, "\"stale\"")), answer(412, kTextChanged));
  const Reply restored = callIf("POST", "restore", restore, etagOf(kEn));
  EXPECT_EQ(answer(restored), answer(200, kSaved));
  // The edits touched just the name and the meta title, and the oldest revision holds the original
  // of both, so restoring it brings the whole row back to kStored.
  EXPECT_EQ(answer(read(rowQuery(kEn))), std::pair(200, rowJson(kEn, kStored)));
  EXPECT_EQ(restored.Header("etag"), etagOf(kEn));
  const json latest = json::parse(call("GET", "revisions", rowQuery(kEn)).body)["revisions"];
  // Three from the edits and one from the restore; the refused restore with the stale tag added
  // none.
  ASSERT_EQ(latest.size(), 4u);
  EXPECT_EQ(json::parse(call("GET", "revision", "id=" + latest[0]["id"].dump()).body)["texts"],
            json({{"meta_title", "T3"}, {"name", "Two"}}));

  const std::pair<std::string, std::string> refused[] = {{"revision", "id=999999999"}, {"restore", "id=999999999"}};
  for (const auto& [route, query] : refused) {
    SCOPED_TRACE(route);
    EXPECT_EQ(answer(call(route == "restore" ? "POST" : "GET", route, query)), answer(404, kNoRevision));
  }
  // Limits of 0 and 101 are refused rather than adjusted, as are a before that is not a number and
  // a query without shop and language.
  for (const std::string& query : {rowQuery(kEn) + "&limit=0", rowQuery(kEn) + "&limit=101",
                                   rowQuery(kEn) + "&before=x", std::string("productID=7")}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(answer(call("GET", "revisions", query)), answer(400, kBadAttribute));
  }
}

// The saves' request lines name the account; the saves are counted by outcome.
TEST_F(ProductDescriptionEndpoints, SavesAreLoggedWithTheAccountAndCountedByOutcome) {
  // Finds the line of the series in the scraped text and reads the number after it; stoull stops
  // at the first character that is not a digit. A failed scrape or a series not yet listed counts
  // as 0.
  auto count = [](std::string_view outcome) -> std::uint64_t {
    auto scrape = Get(managementPort_, "/metrics");
    if (!scrape) return 0;
    const std::string series = "korvo_product_saves_total{outcome=\"" + std::string(outcome) + "\"} ";
    size_t at = scrape->body.find(series);
    return at == std::string::npos ? 0 : std::stoull(scrape->body.substr(at + series.size()));
  };
  const std::string outcomes[] = {"saved", "unchanged", "refused", "412"};
  std::map<std::string, std::uint64_t> before;
  // The counters run from the start of the server and include the saves of earlier tests, so the
  // test compares increases and not totals.
  for (const std::string& o : outcomes) before[o] = count(o);

  insertRow(kEn, kStored);
  // One save for each outcome, in the order of outcomes: a new name, the same name again, a field
  // that may not be saved, and a tag that does not match. The last has an empty body, so the tag
  // is checked even when there is nothing to change.
  ASSERT_EQ(save(rowQuery(kEn), jsonBody({{"name", "Logged"}})).status, 200);
  ASSERT_EQ(save(rowQuery(kEn), jsonBody({{"name", "Logged"}})).status, 200);
  ASSERT_EQ(save(rowQuery(kEn), jsonBody({{"link_rewrite", "x"}})).status, 400);
  ASSERT_EQ(callIf("POST", "save-product-description", rowQuery(kEn), "\"old\"", jsonBody(json::object())).status, 412);
  // An increase of exactly one each also shows that no save is counted under two outcomes.
  for (const std::string& o : outcomes) EXPECT_EQ(count(o), before[o] + 1) << o;

  EXPECT_TRUE(Eventually(
      [&] { return server_->Proc().Stdout().find("account=" + std::to_string(accountID())) != std::string::npos; }, 5s))
      << server_->Proc().Stdout();
}

// With PRODUCT_REVISIONS_KEEP, a text's older revisions go soon after the
// saves, the newest kept. Another instance tags the same texts alike.
TEST_F(ProductDescriptionEndpoints, OnlyTheNewestRevisionsAreKept) {
  insertRow(kEn, kStored);
  TempDir dir;
  // The suite's server keeps every revision, so the trimming needs a second server on the same
  // database with a limit of its own.
  auto other = start(dir, {"PRODUCT_REVISIONS_KEEP=3"});
  ASSERT_TRUE(other->Ready()) << other->Proc().Stderr();
  // The same signing key: the suite's token holds there too.
  const std::string& signedIn = bearer_;
  auto otherRead = [&] {
    return send(other->Port(), "GET", std::string(kBase) + "get-product-description?" + rowQuery(kEn), signedIn);
  };
  EXPECT_EQ(otherRead().Header("etag"), etagOf(kEn));

  // Each save keeps the name it replaced: "Wool sock", then "Name 0" to "Name 4". "Name 5" is the
  // row's current text and is in no revision.
  for (int i = 0; i < 6; ++i) {
    const Reply saved = send(other->Port(), "POST", std::string(kBase) + "save-product-description?" + rowQuery(kEn),
                             signedIn, jsonBody({{"name", "Name " + std::to_string(i)}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  // The trimming may come after the reply to the save, so the count is polled rather than read
  // once.
  EXPECT_TRUE(Eventually([] { return revisionCount() == 3; }, 5s)) << revisionCount();
  auto kept = db_->Query("SELECT texts FROM korvo_product_revisions WHERE id_product = ? ORDER BY id", {kProduct});
  ASSERT_TRUE(kept);
  std::vector<std::string> names;
  // The texts column holds a JSON object of the replaced texts; every save here changed the name,
  // so each one has that key. Ordered by id, the three left of the six are "Name 2", "Name 3" and
  // "Name 4".
  for (const db::Row& row : *kept) names.push_back(json::parse(row.Text(0))["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Name 2", "Name 3", "Name 4"}));
  EXPECT_EQ(other->Stop(), 0);
}

}  // namespace
}  // namespace korvo::e2e
