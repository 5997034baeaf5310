// The product description service against the real ps_product_lang table and
// the fake translation server.
#include "service/productDescriptionService/productDescriptionService.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "../fakes/translation_fake.hpp"
#include "../support/testdb.hpp"
#include "db/mariadb.hpp"
#include "service/productDescriptionService/xhtmlTokenizer.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::productDescriptionService {
namespace {

using errors::Error;
using model::ProductDescription;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Texts = std::map<std::string, std::string>;

// Four different numbers, so ids passed in the wrong order find no row. kEn must stay below kPl,
// because the test for target language 0 expects English as the lowest id.
constexpr std::uint64_t kProduct = 7, kShop = 2, kEn = 3, kPl = 5;

// A record whose text columns hold "<column> <tag>", with the given
// columns replaced.
ProductDescription recordOf(std::uint64_t lang, const std::string& tag, const Texts& replaced = {}) {
  ProductDescription p;
  p.ProductID = kProduct;
  p.ShopID = kShop;
  p.LangID = lang;
  // Walks the model's own column table, so a column added there is covered here without a change.
  for (const model::ProductTextColumn& text : model::kProductTextColumns) {
    const std::string column(text.column);
    auto it = replaced.find(column);
    // A replacement wins over the tag, even when it is empty. With the tag "old" the name becomes
    // "name old"; with an empty tag each column that is not replaced is empty.
    p.*text.member = it != replaced.end() ? it->second : tag.empty() ? "" : column + " " + tag;
  }
  return p;
}

// Lets whole records be compared in one assertion whose failure prints both with their field
// names.
nlohmann::ordered_json asJson(const ProductDescription& p) { return p; }

// The fake server and the service are made once and shared by all tests of the suite, while the
// table's rows, the languages and the noted request are reset before each test. A set-up that
// fails leaves service_ null, and SetUp then fails every test with the reason instead of letting
// it use a null pointer.
class ProductDescriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made before the checks below, because SetUp reads server_ without testing it for null.
    server_ = new fakes::FakeTranslationServer();
    (void)testdb::DB();
    // Returns without a report: SetUp repeats these conditions as assertions, so each test shows
    // which one failed.
    if (testdb::DB() == nullptr || !server_->StartError().empty()) return;
    config::Config cfg;
    // Points the service at the fake server; the other settings keep their defaults.
    cfg.Translate = server_->Config();
    auto made =
        ProductDescriptionService::New(cfg.Translate, cfg.Products, testdb::DB(), testdb::Langs(), support::Families());
    // The static pointer takes over ownership until TearDownTestSuite deletes it.
    if (made) service_ = made->release();
  }
  static void TearDownTestSuite() {
    // The service goes before the server it was configured to talk to. Both pointers are set back
    // to null so that a repeated run of the suite does not find a stale service when making a new
    // one fails.
    delete service_;
    service_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // These assertions come before any use of the database or service; a fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_EQ(server_->StartError(), "");
    ASSERT_NE(testdb::DB(), nullptr) << testdb::kNoServer;
    ASSERT_NE(service_, nullptr);
    clearRows();
    auto seeded = testdb::SeedLocalization(*testdb::DB(), {{kEn, "en", true}, {kPl, "pl"}}, {});
    ASSERT_TRUE(seeded) << seeded.error().Message();
    // A request noted by an earlier test must not pass for one of this test. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(server_->Dir() / "scripts" / "last_request.txt");
  }

  // Empties the whole table, not just the rows of kProduct, so rowCount can count without a
  // condition. The tests that loop over cases call it again for each case, as SetUp runs only once
  // per test.
  static void clearRows() {
    auto done = testdb::Exec(*testdb::DB(), "DELETE FROM ps_product_lang");
    ASSERT_TRUE(done) << done.error().Message();
  }

  // Writes the record as a row, straight into the table.
  static void insertRow(const ProductDescription& p) {
    // The ids come first here and in the column list; the values are bound by position, so both
    // must keep the same order.
    std::vector<db::Param> params{p.ProductID, p.ShopID, p.LangID};
    std::string columns = "id_product, id_shop, id_lang", marks = "?, ?, ?";
    // Each pass adds one name, one mark and one value, which keeps the three in step. The names
    // are quoted because usage is a reserved word in MySQL and MariaDB.
    for (const model::ProductTextColumn& text : model::kProductTextColumns) {
      columns += ", `" + std::string(text.column) + "`";
      marks += ", ?";
      params.emplace_back(p.*text.member);
    }
    // Bypasses the service and its XHTML check, so a test can store a source text that a save
    // would refuse, such as an unclosed br.
    auto done =
        testdb::Exec(*testdb::DB(), "INSERT INTO ps_product_lang (" + columns + ") VALUES (" + marks + ")", params);
    ASSERT_TRUE(done) << done.error().Message();
  }

  static std::uint64_t rowCount() {
    auto rows = testdb::DB()->Query("SELECT COUNT(*) FROM ps_product_lang");
    // A query that fails counts as 0 as well.
    return rows && !rows->empty() ? (*rows)[0].Uint(0) : 0;
  }

  static fakes::FakeTranslationServer* server_;
  static ProductDescriptionService* service_;
};

// Static, because gtest makes a new fixture object for each test and these two have to outlive it.
fakes::FakeTranslationServer* ProductDescriptionTest::server_ = nullptr;
ProductDescriptionService* ProductDescriptionTest::service_ = nullptr;

// A save that succeeds changes exactly the given columns; one that fails
// changes nothing.
TEST_F(ProductDescriptionTest, SaveRules) {
  struct Case {
    std::string name;
    // When false, a save that succeeds has to create the row, and one that fails must not.
    bool rowExists;
    Texts updates;
    // Without a value the save has to succeed.
    std::optional<Error> err;
  };
  // The refused saves that pair a valid description with a bad entry show that the valid part is
  // not written either. Name is plain text, so its bare ampersand and outer spaces are stored as
  // given, while the markup columns have to be valid XHTML.
  const Case cases[] = {
      {"a field outside the whitelist, with a valid description",
       false,
       {{"description", "<p>A</p>"}, {"link_rewrite", "x"}},
       responseErrors::ErrBadField},
      {"keys compare case-sensitively", true, {{"Name", "x"}}, responseErrors::ErrBadField},
      {"unclosed br in the description", false, {{"description", "<p>A<br>B</p>"}}, responseErrors::ErrInvalidXHTML},
      {"invalid usage beside a valid description",
       true,
       {{"description", "<p>A</p>"}, {"usage", "<p>open"}},
       responseErrors::ErrInvalidXHTML},
      {"self-closed br", false, {{"description", "<p>A<br/>B</p>"}}, std::nullopt},
      {"name with a bare ampersand stored unchanged", true, {{"name", " Tom & Jerry "}}, std::nullopt},
      {"usage set to the empty text", true, {{"usage", ""}}, std::nullopt},
      {"several columns in one save",
       true,
       {{"description_short", "<b>s</b>"},
        {"meta_description", "md"},
        {"meta_title", "mt"},
        {"available_now", "now"},
        {"available_later", "later"},
        {"usage", "<i>u</i>"}},
       std::nullopt},
      {"an empty map creates the row", false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRows();
    if (c.rowExists) insertRow(recordOf(kEn, "old"));

    auto saved = service_->SaveProductDescription(kProduct, kShop, kEn, c.updates);

    if (c.err) {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(Is(saved.error(), *c.err)) << saved.error().Message();
    } else {
      ASSERT_TRUE(saved) << saved.error().Message();
    }
    // There is no record to read back here; the point is that the refused save did not leave an
    // empty row behind.
    if (!c.rowExists && c.err) {
      EXPECT_EQ(rowCount(), 0u);
      continue;
    }
    EXPECT_EQ(rowCount(), 1u);
    auto got = service_->GetProductDescription(kProduct, kShop, kEn);
    ASSERT_TRUE(got) << got.error().Message();
    // The expected record starts from what was there, "old" texts or empty ones, and takes the
    // updates only if the save succeeded. For the case that empties usage, usage is "" and name is
    // still "name old". For the empty map it is a row of empty texts.
    EXPECT_EQ(asJson(*got), asJson(recordOf(kEn, c.rowExists ? "old" : "", c.err ? Texts{} : c.updates)));
  }
}

// A save takes exactly the savable columns of the table; any other column
// is refused before anything is written.
TEST_F(ProductDescriptionTest, ASaveSetsEachColumnThatTheTableAllows) {
  for (const model::ProductTextColumn& text : model::kProductTextColumns) {
    SCOPED_TRACE(std::string(text.column));
    clearRows();
    insertRow(recordOf(kEn, "old"));
    // One column per save, so each flag is tested by itself. The word is valid in markup columns
    // too, which leaves the savable flag alone to decide the outcome.
    const Texts update{{std::string(text.column), "new"}};

    auto saved = service_->SaveProductDescription(kProduct, kShop, kEn, update);

    if (text.savable) {
      ASSERT_TRUE(saved) << saved.error().Message();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(Is(saved.error(), responseErrors::ErrBadField)) << saved.error().Message();
    }
    auto got = service_->GetProductDescription(kProduct, kShop, kEn);
    ASSERT_TRUE(got) << got.error().Message();
    // Compares the whole record, so a write that reached a neighbouring column would show as well.
    EXPECT_EQ(asJson(*got), asJson(recordOf(kEn, "old", text.savable ? update : Texts{})));
  }
}

// The repository writes whichever columns of the table it is given, each
// named and quoted in the statement from the table.
TEST_F(ProductDescriptionTest, TheRepositoryUpdatesEveryColumnOfTheTable) {
  insertRow(recordOf(kEn, "old"));
  // Used directly, without the service, so the savable flag plays no part and the columns a save
  // refuses are written too.
  const products::ProductsRepo repo(testdb::DB());
  model::ProductTexts texts;
  Texts want;
  for (const model::ProductTextColumn& text : model::kProductTextColumns) {
    // The key is the address of the entry in the model's table. The loop variable has to be a
    // reference: the address of a copy would name no entry and be invalid after the pass.
    texts[&text] = std::string(text.column) + " new";
    want[std::string(text.column)] = texts[&text];
  }

  auto updated = repo.UpdateTexts({kProduct, kShop, kEn}, texts);

  ASSERT_TRUE(updated) << updated.error().Message();
  auto got = repo.FindDescription({kProduct, kShop, kEn});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(asJson(*got), asJson(recordOf(kEn, "old", want)));
}

TEST_F(ProductDescriptionTest, GetReadsEveryColumnAndFailsOnAMissingRow) {
  insertRow(recordOf(kEn, "en"));
  // Two rows that differ in language and texts, so a read that ignored the language could return
  // the wrong one.
  insertRow(recordOf(kPl, "pl"));

  auto got = service_->GetProductDescription(kProduct, kShop, kPl);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(asJson(*got), asJson(recordOf(kPl, "pl")));

  // Product and language exist, but not in shop 3. The message gains a prefix while Is still
  // recognises the wrapped error, which callers need to tell a missing row from other failures.
  auto missing = service_->GetProductDescription(kProduct, kShop + 1, kPl);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("database error: "));
  EXPECT_TRUE(Is(missing.error(), db::ErrRecordNotFound)) << missing.error().Message();
}

// The reply text with one marked section per (tag, text), as the model
// writes it: a line feed between sections.
std::string replyOf(const std::vector<std::pair<std::string, std::string>>& sections) {
  // The opening sentence stands outside all markers, so the service has to skip what the model
  // writes around the sections.
  std::string out = "Here you go.\n";
  // The text goes in unescaped, so callers must write an ampersand in a section as &amp;.
  for (const auto& [tag, text] : sections) out += "\n<" + tag + ">" + text + "</" + tag + ">\n";
  return out;
}

// Same order as the request's sections. The failure test relies on the positions: it changes entry
// 0, the description, and removes entry 4, the name.
const std::vector<std::pair<std::string, std::string>> kPolishSections = {
    {"translation_of_product_description", "<p>Czesc <b>tam</b></p>\n<p>Nowa linia</p>"},
    {"translation_of_product_short_description", "Krotki opis"},
    {"translation_of_product_meta_description", "Czerwony but"},
    {"translation_of_product_meta_title", "But"},
    {"translation_of_product_name", "But &amp; sznurowka"},
    {"translation_of_product_available_now", ""},
    {"translation_of_product_available_later", "Pozniej"},
    {"translation_of_product_usage", "<img alt='Czerwony but'></img>"},
};

// Holds what the rebuilding must cope with: a comment, single-quoted attributes, a line feed
// between paragraphs, an empty text, a bare ampersand in plain text and an image whose alt is to
// be translated.
ProductDescription englishSource() {
  return recordOf(kEn, "en",
                  {{"description", "<!-- kept --><p class='x'>Hi <b>there</b></p>\n<p>New line</p>"},
                   {"description_short", "Short"},
                   {"meta_description", "Red shoe"},
                   {"meta_title", "Shoe"},
                   {"name", "Shoe & lace"},
                   {"available_now", ""},
                   {"available_later", "Later"},
                   {"usage", "<img src='s.png' alt='Red shoe'/>"}});
}

TEST_F(ProductDescriptionTest, TranslationRebuildsTheReplyIntoTheSourceMarkup) {
  insertRow(englishSource());
  server_->ScriptReply("pl", replyOf(kPolishSections));

  ::testing::internal::CaptureStdout();
  auto got = service_->TranslateProductDescription(kProduct, kShop, kEn, kPl);
  // Fetched before the first assertion: a failing ASSERT leaves the test, and a capture still open
  // would make the next CaptureStdout abort the run.
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(got) << got.error().Message();
  // The line feed between the reply's paragraphs comes back as a line feed.
  const ProductDescription want =
      recordOf(kPl, "en",
               {{"description", "<!-- kept --><p class=\"x\">Czesc <b>tam</b></p>\n<p>Nowa linia</p>"},
                {"description_short", "Krotki opis"},
                {"meta_description", "Czerwony but"},
                {"meta_title", "But"},
                {"name", "But & sznurowka"},
                {"available_now", ""},
                {"available_later", "Pozniej"},
                {"usage", "<img src=\"s.png\" alt=\"Czerwony but\"/>"}});
  // What was not sent returns from the source. The paragraph goes out as <p>Hi, comes back as
  // <p>Czesc and ends as <p class="x">Czesc; the image gets its src back in the same way. The tag
  // "en" on the expected record means that a column outside the list would have to keep the
  // source's text.
  EXPECT_EQ(asJson(*got), asJson(want));
  // Comments and attributes are left out, except alt, which holds text to translate. Plain texts
  // are escaped so that they fit between the markers, hence Shoe &amp; lace, and a self-closed
  // image is sent as an opening and a closing tag. An empty text still gets its pair of markers.
  EXPECT_EQ(server_->LastRequest(),
            "Translate to pl without changing the html structure.\n"
            "\n<translation_of_product_description><p>Hi <b>there</b></p>\n<p>New line</p>"
            "</translation_of_product_description>\n"
            "\n<translation_of_product_short_description>Short</translation_of_product_short_description>\n"
            "\n<translation_of_product_meta_description>Red shoe</translation_of_product_meta_description>\n"
            "\n<translation_of_product_meta_title>Shoe</translation_of_product_meta_title>\n"
            "\n<translation_of_product_name>Shoe &amp; lace</translation_of_product_name>\n"
            "\n<translation_of_product_available_now></translation_of_product_available_now>\n"
            "\n<translation_of_product_available_later>Later</translation_of_product_available_later>\n"
            "\n<translation_of_product_usage><img alt=\"Red shoe\"></img></translation_of_product_usage>\n");
  // One line per section in request order, showing the rebuilt text rather than the reply: the
  // name is printed with a bare ampersand although the reply had it escaped.
  EXPECT_EQ(out,
            "resolution:  <!-- kept --><p class=\"x\">Czesc <b>tam</b></p>\n<p>Nowa linia</p>\n"
            "resolution:  Krotki opis\n"
            "resolution:  Czerwony but\n"
            "resolution:  But\n"
            "resolution:  But & sznurowka\n"
            "resolution:  \n"
            "resolution:  Pozniej\n"
            "resolution:  <img src=\"s.png\" alt=\"Czerwony but\"/>\n");
  // Nothing is stored.
  auto target = service_->GetProductDescription(kProduct, kShop, kPl);
  // The Polish row would exist if translating had saved its result.
  EXPECT_FALSE(target);
}

// Product texts as a shop writes them, translated by a service that keeps
// the markup and the escapes of the request: every text comes back intact,
// the markup fields stay XHTML, and the record saves back as it is.
TEST_F(ProductDescriptionTest, TranslatedTextsKeepTheirCharacters) {
  struct Case {
    std::string name;
    Texts source;                                // replaces columns of an empty row
    // Phrases are given as they appear in the request, after escaping. Text without a phrase comes
    // back as it was sent, like the XL in the title.
    std::map<std::string, std::string> phrases;  // the service's translation
    std::string sent;                            // a part of the request
    Texts want;                                  // replaces columns of the source
  };
  // Plain columns are escaped on the way out and unescaped on the way back: Tom & Jerry is sent as
  // Tom &amp; Jerry, answered as Tomek &amp; Jerry and returned as Tomek & Jerry. Markup columns
  // keep their escapes, so an escaped script tag never turns into a real one. A carriage return is
  // sent as &#13; because XML parsers read a bare one as a line feed. The literal before "f" is
  // split since the hex escape would otherwise take in the f as a digit.
  const Case cases[] = {
      {"an escaped ampersand in the description",
       {{"description", "<p>Black &amp; White <b>shoes</b></p>"}},
       {{"Black &amp; White", "Czarny &amp; bia\xC5\x82y"}, {"shoes", "buty"}},
       "<translation_of_product_description><p>Black &amp; White <b>shoes</b></p>"
       "</translation_of_product_description>",
       {{"description", "<p>Czarny &amp; bia\xC5\x82y <b>buty</b></p>"}}},
      {"a bare ampersand in the name and a tag in the title, as plain text",
       {{"name", "Tom & Jerry"}, {"meta_title", "Size <b>XL</b>"}},
       {{"Tom &amp; Jerry", "Tomek &amp; Jerry"}, {"Size", "Rozmiar"}},
       "<translation_of_product_meta_title>Size &lt;b&gt;XL&lt;/b&gt;</translation_of_product_meta_title>\n\n"
       "<translation_of_product_name>Tom &amp; Jerry</translation_of_product_name>",
       {{"name", "Tomek & Jerry"}, {"meta_title", "Rozmiar <b>XL</b>"}}},
      {"escaped markup in a reply paragraph stays text",
       {{"usage", "<p>Code</p>"}},
       {{"Code", "&lt;script&gt;alert(1)&lt;/script&gt;"}},
       "<translation_of_product_usage><p>Code</p></translation_of_product_usage>",
       {{"usage", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"}}},
      {"quotes and brackets in a source attribute",
       {{"description_short", "<p title='&quot;x&quot; &lt;'>Hi</p>"}},
       {{"Hi", "Cze\xC5\x9B\xC4\x87"}},
       "<translation_of_product_short_description><p>Hi</p></translation_of_product_short_description>",
       {{"description_short", "<p title=\"&quot;x&quot; &lt;\">Cze\xC5\x9B\xC4\x87</p>"}}},
      // Characters that the reply's text form writes as escapes.
      {"a line feed and quotes in the name, a backslash in the title",
       {{"name", "x\n\"q\""}, {"meta_title", "C:\\dir\\"}},
       {},
       "<translation_of_product_name>x\n\"q\"</translation_of_product_name>",
       {}},
      {"carriage return, tab, DEL and a C1 control in plain texts",
       {{"available_now", "a\r\nb\tc"},
        {"meta_description",
         "d\x7F e\xC2\x85"
         "f"}},
       {},
       "<translation_of_product_available_now>a&#13;\nb\tc</translation_of_product_available_now>",
       {}},
      {"two paragraphs joined by a line feed",
       {{"description", "<p>First</p>\n<p>Second</p>"}},
       {{"First", "Pierwszy"}, {"Second", "Drugi"}},
       "<translation_of_product_description><p>First</p>\n<p>Second</p></translation_of_product_description>",
       {{"description", "<p>Pierwszy</p>\n<p>Drugi</p>"}}},
      {"quotes, a backslash and a carriage return in markup text",
       {{"usage", "<p title='say \"hi\" \\'>He said \"yes\" \\ no&#13;</p>"}},
       {{"yes", "tak"}},
       "<translation_of_product_usage><p>He said \"yes\" \\ no&#13;</p></translation_of_product_usage>",
       {{"usage", "<p title=\"say &quot;hi&quot; \\\">He said \"tak\" \\ no&#13;</p>"}}},
      {"an img with an alt in the description",
       {{"description", "<p><img src='s.png' alt='Red \"shoe\"\t\\'/> Shoe</p>"}},
       {{"Red", "Czerwony"}, {"Shoe", "But"}},
       "<translation_of_product_description><p><img alt=\"Red &quot;shoe&quot;\t\\\"></img> Shoe</p>"
       "</translation_of_product_description>",
       {{"description", "<p><img src=\"s.png\" alt=\"Czerwony &quot;shoe&quot;\t\\\"/> But</p>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRows();
    insertRow(recordOf(kEn, "", c.source));
    // Unlike ScriptReply, this builds the answer from the request itself, so the text makes the
    // full trip through both escaping and parsing.
    server_->ScriptTranslation("pl", c.phrases);

    ::testing::internal::CaptureStdout();
    auto got = service_->TranslateProductDescription(kProduct, kShop, kEn, kPl);
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(got) << got.error().Message();
    // Starts from the source and overlays only the differences, so a case with an empty want
    // demands every text back unchanged.
    Texts want = c.source;
    for (const auto& [column, text] : c.want) want[column] = text;
    EXPECT_EQ(asJson(*got), asJson(recordOf(kPl, "", want)));
    EXPECT_THAT(server_->LastRequest(), HasSubstr(c.sent));
    // Only the three markup columns; a name with a bare ampersand is correct as plain text but
    // would not pass as XHTML.
    for (const std::string* markup : {&got->Description, &got->DescriptionShort, &got->Usage}) {
      EXPECT_TRUE(isValidXHTML(*markup)) << *markup;
    }

    Texts updates;
    // The eight translated columns, all of which a save has to accept: a single one outside the
    // whitelist would refuse the whole update.
    for (const char* column : {"description", "description_short", "meta_description", "meta_title", "name",
                               "available_now", "available_later", "usage"}) {
      // Taken from the JSON form, whose keys are the column names, so the texts pass through the
      // serialised record before they are saved.
      updates[column] = asJson(*got)[column].get<std::string>();
    }
    auto saved = service_->SaveProductDescription(kProduct, kShop, kPl, updates);
    ASSERT_TRUE(saved) << saved.error().Message();
    auto stored = service_->GetProductDescription(kProduct, kShop, kPl);
    ASSERT_TRUE(stored) << stored.error().Message();
    // There was no Polish row, so the save created it; equality shows that neither the save nor
    // the database altered a character.
    EXPECT_EQ(asJson(*stored), asJson(*got));
  }
}

TEST_F(ProductDescriptionTest, TargetLanguageZeroTakesTheLowestIdLanguage) {
  insertRow(recordOf(kPl, "", {{"name", "Nazwa"}}));
  std::vector<std::pair<std::string, std::string>> sections;
  // Of the eight tags only translation_of_product_name ends in _name. The other sections are
  // empty, like their source columns, but must be there, as a missing pair of markers is an error.
  for (const auto& [tag, text] : kPolishSections) sections.emplace_back(tag, tag.ends_with("_name") ? "Name" : "");
  server_->ScriptReply("en", replyOf(sections));

  auto got = service_->TranslateProductDescription(kProduct, kShop, kPl, 0);

  ASSERT_TRUE(got) << got.error().Message();
  // The record keeps the id that was asked for, 0, although the request below names the language
  // found for it, en.
  EXPECT_EQ(got->LangID, 0u);
  EXPECT_EQ(got->Name, "Name");
  EXPECT_THAT(server_->LastRequest(), StartsWith("Translate to en without changing the html structure.\n\n"
                                                 "<translation_of_product_description>"));
}

TEST_F(ProductDescriptionTest, TranslationFailures) {
  auto withoutName = kPolishSections;
  withoutName.erase(withoutName.begin() + 4);
  auto withComment = kPolishSections;
  // The source has a comment too, but it is never sent, so one in the reply is the model's own and
  // makes the output bad.
  withComment[0].second = "<p>Czesc <!-- uwaga --><b>tam</b></p><p>Nowa linia</p>";

  struct Case {
    std::string name;
    Texts source;  // replaces columns of englishSource()
    // Prepares the server for the case; empty where the translation has to fail before any
    // request.
    std::function<void()> script;
    std::uint64_t from, to;
    std::optional<Error> err;  // the error the result must be or wrap
    std::string message;       // how its message starts
    bool sent;
    std::string out;  // what standard output must hold
  };
  // The missing name is noticed only when its turn comes, so the four sections before it are
  // already printed, the last being the title But. An unclosed br, a missing row and an unknown
  // language stop the work before a request is made. The unknown language has no "database error:
  // " prefix, unlike the missing source row. A status from the server becomes the error's message
  // and is printed as well.
  const Case cases[] = {
      {"a marker pair missing",
       {},
       [&] { server_->ScriptReply("pl", replyOf(withoutName)); },
       kEn,
       kPl,
       responseErrors::ErrOpenAIBadOutput,
       "",
       true,
       "resolution:  But\n"},
      {"a comment in a section",
       {},
       [&] { server_->ScriptReply("pl", replyOf(withComment)); },
       kEn,
       kPl,
       responseErrors::ErrOpenAIBadOutput,
       "",
       true,
       ""},
      {"an error status",
       {},
       [&] { server_->ScriptStatus("pl", grpc::StatusCode::RESOURCE_EXHAUSTED, "quota used up"); },
       kEn,
       kPl,
       std::nullopt,
       "rpc error: code = ResourceExhausted desc = quota used up",
       true,
       "rpc error: code = ResourceExhausted desc = quota used up\n"},
      {"an unclosed br in the source",
       {{"description", "<p>A<br>B</p>"}},
       [&] { server_->ScriptReply("pl", replyOf(kPolishSections)); },
       kEn,
       kPl,
       responseErrors::ErrInvalidXHTML,
       "",
       false,
       ""},
      {"a missing source row", {}, [] {}, kPl, kEn, db::ErrRecordNotFound, "database error: ", false, ""},
      {"an unknown target language", {}, [] {}, kEn, 99, db::ErrRecordNotFound, "record not found", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRows();
    ProductDescription source = englishSource();
    for (const model::ProductTextColumn& text : model::kProductTextColumns) {
      // Columns that the case does not name keep the text of the English source.
      if (auto it = c.source.find(std::string(text.column)); it != c.source.end()) source.*text.member = it->second;
    }
    insertRow(source);
    // SetUp cleared this only once for the whole test, and without it a request from the case
    // before would count as sent.
    std::filesystem::remove(server_->Dir() / "scripts" / "last_request.txt");
    c.script();

    ::testing::internal::CaptureStdout();
    auto got = service_->TranslateProductDescription(kProduct, kShop, c.from, c.to);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_FALSE(got);
    if (c.err) {
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
    }
    // An empty expected text matches anything, here and for the output below, so those cases are
    // judged by the error alone.
    EXPECT_THAT(got.error().Message(), StartsWith(c.message));
    EXPECT_EQ(server_->LastRequest().empty(), !c.sent);
    EXPECT_THAT(out, HasSubstr(c.out));
  }
}

TEST_F(ProductDescriptionTest, NewFailsWithoutCredentials) {
  config::TranslateConfig cfg = server_->Config();
  // The rest of the configuration is usable, so the unreadable file is the only reason to fail. It
  // has to show when the service is made, not at the first translation.
  cfg.CredentialsFile = (server_->Dir() / "missing.json").string();
  auto made =
      ProductDescriptionService::New(cfg, config::ProductsConfig{}, testdb::DB(), testdb::Langs(), support::Families());
  ASSERT_FALSE(made);
  // MatchesRegex has to match the whole message, so the directory before the file name and the
  // reason after it are left open.
  EXPECT_THAT(made.error().Message(), ::testing::MatchesRegex("GOOGLE_CREDENTIALS_FILE: cannot read .*missing.json.*"));
}

}  // namespace
}  // namespace korvo::productDescriptionService
