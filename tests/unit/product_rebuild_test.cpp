// Cleaning the translation request and its sections, rebuilding translated
// markup into the source's markup, and the service without a database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../support/parts.hpp"
#include "db/handle.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"
#include "service/productDescriptionService/rebuild.hpp"
#include "service/productDescriptionService/xhtmlTokenizer.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::productDescriptionService {
namespace {

// Each result is compared as exact text and then passed to isValidXHTML, so a case checks both the
// wording of the cleaned markup and that it can be read again.
TEST(CleanForPrompt, KeepsBareMarkupAndText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Attributes are dropped except alt on img: the shoe image loses src and title, while alt on an
  // a element goes too. Empty elements are written as a pair, so <br/> becomes <br></br>. A
  // prefixed name is written with its namespace, so x:p bound to urn:u becomes urn:u:p.
  const Case cases[] = {
      {"plain text", "plain text"},
      // Text and alt values escaped again; other characters as UTF-8.
      {"<p class='x' id=\"y\">a &amp; b &lt;c&gt; &eacute; \"q\"</p>", "<p>a &amp; b &lt;c&gt; \xC3\xA9 \"q\"</p>"},
      {"<img src='s.png' alt='Red shoe' title='t'/>", "<img alt=\"Red shoe\"></img>"},
      {"<img alt='\"x\" &amp; &lt;y&gt;'/>", "<img alt=\"&quot;x&quot; &amp; &lt;y&gt;\"></img>"},
      {"<a alt='x'>y</a>", "<a>y</a>"},
      {"a<br/>b<br></br>", "a<br></br>b<br></br>"},
      {"<!DOCTYPE html><!-- note --><?php echo 1; ?>t", "t"},
      {"<![CDATA[<b>&]]>", "&lt;b&gt;&amp;"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"<x:p xmlns:x='urn:u'>t</x:p>", "<urn:u:p>t</urn:u:p>"},
      {"Translate to pl.\n\n<translation_of_product_name>Shoe</translation_of_product_name>\n",
       "Translate to pl.\n\n<translation_of_product_name>Shoe</translation_of_product_name>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = cleanForPrompt(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The request carries it as a section that the reply must match.
    EXPECT_TRUE(isValidXHTML(*got)) << *got;
  }
}

TEST(CleanForPrompt, FailsOnIllFormedText) {
  // In order: a br that is never closed, a bare ampersand, an end tag in another letter case, a p
  // left open, and an entity that is not defined. The input is refused as a whole instead of being
  // repaired.
  for (const char* in : {"<p>A<br>B</p>", "Tom & Jerry", "<p>x</P>", "<p>open", "&bogus;"}) {
    SCOPED_TRACE(in);
    auto got = cleanForPrompt(in);
    // The streamed value is read only when the assertion fails, which is when got holds a result.
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(Is(got.error(), responseErrors::ErrInvalidXHTML)) << got.error().Message();
  }
}

// A section of the request: markup cleaned, plain text escaped, both XHTML.
TEST(PromptSection, WrapsTheTextByKind) {
  struct Case {
    TextKind kind;
    std::string text;
    // Holds nothing when the section must be refused. An empty string could not say this, since
    // empty text has a valid section of its own.
    std::optional<std::string> want;
  };
  // "Tom & Jerry" shows the difference between the kinds: as markup its bare ampersand is an
  // error, as plain text it becomes &amp;. A carriage return in plain text is written as &#13;,
  // because an XML reader turns a literal one into a line feed and the original character would be
  // lost.
  const Case cases[] = {
      {TextKind::markup, "<p class='x'>a &amp; b</p><br/>", "<k><p>a &amp; b</p><br></br></k>"},
      {TextKind::markup, "", "<k></k>"},
      {TextKind::markup, "Tom & Jerry", std::nullopt},
      {TextKind::plain, "Tom & Jerry <b>\"x\"\r", "<k>Tom &amp; Jerry &lt;b&gt;\"x\"&#13;</k>"},
      {TextKind::plain, "", "<k></k>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = PromptSection(c.text, "k", c.kind);
    if (!c.want) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(Is(got.error(), responseErrors::ErrInvalidXHTML)) << got.error().Message();
      // A refused section has no text, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
    EXPECT_TRUE(isValidXHTML(*got)) << *got;
  }
}

TEST(GetStringInBetween, CutsFromFirstStartToNextEnd) {
  struct Case {
    std::string str;
    std::optional<std::string> want;
  };
  // Only the first pair counts: "<k>1</k><k>2</k>" gives "1". An end marker ahead of the start is
  // passed over, so "</k>a<k>b</k>" gives "b". An empty inside is a result, unlike a missing
  // marker, which gives nullopt.
  const Case cases[] = {
      {"x<k>inner</k>y", "inner"}, {"<k></k>", ""},         {"<k>1</k><k>2</k>", "1"}, {"</k>a<k>b</k>", "b"},
      {"</k>a<k>b", std::nullopt}, {"a</k>", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.str);
    EXPECT_EQ(GetStringInBetween(c.str, "<k>", "</k>"), c.want);
  }
  // The end is looked for only after the whole start.
  EXPECT_EQ(GetStringInBetween("<k>", "<k>", "k>"), std::nullopt);
}

// One source and reply pair for RebuildFromResponse. A want of nullopt means that the reply cannot
// be fitted to the source; an empty string is a real result, as when both texts are empty.
struct RebuildCase {
  std::string name;
  std::string source;
  std::string reply;
  std::optional<std::string> want;
};

// The source supplies tags, attributes, comments and instructions, and the reply supplies text and
// img alt. With source <p class='x'>Hi <b>there</b></p> and reply <p>Czesc <b>tam</b></p>, the
// class stays and both texts change. Where the reply has no text, the source's text remains.
// Elements must match in name, letter case, namespace and nesting, and a comment in the reply is
// refused although one in the source is kept.
TEST(RebuildFromResponse, MarkupFromSourceTextFromReply) {
  const RebuildCase cases[] = {
      {"text replaced", "<p>Hello</p>", "<p>Witaj</p>", "<p>Witaj</p>"},
      {"attributes of the source in double quotes", "<p class='x'>Hi <b>there</b></p>", "<p>Czesc <b>tam</b></p>",
       "<p class=\"x\">Czesc <b>tam</b></p>"},
      {"reply attributes ignored", "<p>a</p>", "<p class='r'>b</p>", "<p>b</p>"},
      {"escaped line feed of the reply stays two characters", "<p>a</p>\n<p>b</p>", R"(<p>A</p>\n<p>B</p>)",
       R"(<p>A</p>\n<p>B</p>)"},
      {"source line feed between adjacent reply paragraphs", "<p>a</p>\n<p>b</p>", "<p>A</p><p>B</p>",
       "<p>A</p>\n<p>B</p>"},
      {"reply text where the source has none", "<p><b>x</b></p>", "<p>Hi <b>y</b>!</p>", "<p>Hi <b>y</b>!</p>"},
      {"img alt from the reply, src first, self-closed", "<img src='s.png' alt='Red shoe'/>",
       "<img alt='Czerwony but'></img>", "<img src=\"s.png\" alt=\"Czerwony but\"/>"},
      {"img without alt in the reply loses it", "<p><img alt='a' src='s'/></p>", "<p><img/></p>",
       "<p><img src=\"s\"/></p>"},
      {"reply text written escaped", "a &amp; b", "c &amp; &lt;d&gt; \"e\" &eacute;",
       "c &amp; &lt;d&gt; \"e\" \xC3\xA9"},
      {"escaped markup in the reply stays text", "<p>a</p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"CDATA of the reply written as escaped text", "<p>a</p>", "<p><![CDATA[<i>&]]></p>", "<p>&lt;i&gt;&amp;</p>"},
      {"source text kept escaped", "<p>a &amp; b<b>x</b></p>", "<p><b>y</b></p>", "<p>a &amp; b<b>y</b></p>"},
      {"source attribute values escaped", "<p title='&quot;x&quot; &lt;' lang=\"'&amp;'\">a</p>", "<p>b</p>",
       "<p title=\"&quot;x&quot; &lt;\" lang=\"'&amp;'\">b</p>"},
      {"img alt of the reply escaped", "<img src='s' alt='a'/>", "<img alt='&quot;B&quot; &amp; C'></img>",
       "<img src=\"s\" alt=\"&quot;B&quot; &amp; C\"/>"},
      {"source comments, instructions and declarations kept", "<!DOCTYPE x><!-- c --><p>a<?pi data?><?t?></p>",
       "<p>b</p>", "<!DOCTYPE x><!-- c --><p>b<?pi data?><?t?></p>"},
      {"source comment after the reply ended", "<p>a</p><!--end-->", "<p>b</p>", std::nullopt},
      {"same namespace under another prefix", "<x:p xmlns:x='urn:u'>a</x:p>", "<y:p xmlns:y='urn:u'>b</y:p>",
       "<urn:u:p xmlns:x=\"urn:u\">b</urn:u:p>"},
      {"both empty", "", "", ""},
      {"element added", "<p>a</p>", "<p>a<b>x</b></p>", std::nullopt},
      {"element removed", "<p>a<b>x</b></p>", "<p>a x</p>", std::nullopt},
      {"element renamed", "<p>a</p>", "<div>a</div>", std::nullopt},
      {"letter case differs", "<p>a</p>", "<P>a</P>", std::nullopt},
      {"namespace differs", "<p>a</p>", "<p xmlns='urn:u'>a</p>", std::nullopt},
      {"comment in the reply", "<p>a</p>", "<p><!--c-->a</p>", std::nullopt},
      {"comment in the reply before an element", "<p><b>a</b></p>", "<p><!--c--><b>a</b></p>", std::nullopt},
      {"reply longer", "<p>a</p>", "<p>a</p>tail", std::nullopt},
      {"source longer", "<p>a</p>tail", "<p>a</p>", std::nullopt},
      {"reply ill-formed", "<p>a</p>", "<p>a & b</p>", std::nullopt},
      {"source ill-formed", "<p>a<br>b</p>", "<p>a<br>b</p>", std::nullopt},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RebuildFromResponse(c.source, c.reply), c.want);
  }
}

// A reply's text form holding one translated text.
std::string replyWith(const std::string& translated) {
  // The text goes between the quotes as it is, with nothing escaped, so a case must supply it in
  // the form that the reply would show. In the raw strings below, \n is therefore a backslash and
  // an n, and the expected results keep those two characters.
  return R"(translations { translated_text: ")" + translated + R"(" } language_code: "pl")";
}

// Names the marker in marked() and in the call to resolveResponse, and both must agree for the
// section to be found. The cases with a missing pair use a different marker name on purpose.
constexpr const char* kKey = "translation_of_product_description";

// Puts the section between its markers without escaping it, so marked("") is an empty section,
// which is not the same as a missing one.
std::string marked(const std::string& section) { return std::string("<") + kKey + ">" + section + "</" + kKey + ">"; }

struct ResolveCase {
  std::string name;
  TextKind kind;
  std::string source;
  // The text before replyWith wraps it, usually built with marked(), but without a complete marker
  // pair where its absence is the point of the case.
  std::string reply;
  std::optional<std::string> want;
};

// Both kinds need the marker pair and a well-formed section, and both fall back to the source when
// the section is empty. They differ in the result: markup keeps &amp; escaped inside the source's
// tags, while plain text decodes it to an ampersand and accepts no elements. The plain source
// itself may hold "a & b <c" or a control character, since only the section is parsed.
TEST(ResolveResponse, ResolvesTheMarkedSectionByKind) {
  constexpr TextKind markup = TextKind::markup, plain = TextKind::plain;
  // The literal with the control character is split in two because \x takes as many hex digits as
  // follow, so a "b" directly behind \x01 would become part of the escape.
  const ResolveCase cases[] = {
      // Markup: rebuilt into the source markup.
      {"text replaced", markup, "<p>Hello</p>", marked("<p>Witaj</p>"), "<p>Witaj</p>"},
      {"among other sections", markup, "<p>Hello</p>",
       R"(Translate\n\n<other>x</other>\n\n)" + marked("<p>Witaj</p>") + R"(\n)", "<p>Witaj</p>"},
      {"escaped line feed kept", markup, "<p>a</p>\n<p>b</p>", marked(R"(<p>A</p>\n<p>B</p>)"),
       R"(<p>A</p>\n<p>B</p>)"},
      {"img alt translated", markup, "<img src='s.png' alt='Red shoe'/>", marked("<img alt='Czerwony but'></img>"),
       "<img src=\"s.png\" alt=\"Czerwony but\"/>"},
      {"empty source and section", markup, "", marked(""), ""},
      {"source text kept when the section is empty", markup, "Shoe", marked(""), "Shoe"},
      {"source comment kept", markup, "<!-- c --><p>a</p>", marked("<p>b</p>"), "<!-- c --><p>b</p>"},
      {"escaped ampersand stays escaped", markup, "<p>Black &amp; White</p>",
       marked("<p>Czarny &amp; bia\xC5\x82y</p>"), "<p>Czarny &amp; bia\xC5\x82y</p>"},
      {"escaped quotes in the section", markup, "<img src='s.png' alt='Red shoe'/>",
       marked(R"(<img alt=\"Czerwony but\"></img>)"), std::nullopt},
      {"bare ampersand in the section", markup, "Tom &amp; Jerry", marked("Tom & Jerry"), std::nullopt},
      {"comment in the section", markup, "<p>Hello</p>", marked("<p><!-- x -->Witaj</p>"), std::nullopt},
      {"element renamed", markup, "<p>Hello</p>", marked("<div>Witaj</div>"), std::nullopt},
      {"marker pair missing", markup, "<p>Hello</p>", "<translation_of_product_name>x</translation_of_product_name>",
       std::nullopt},
      {"end marker missing", markup, "<p>Hello</p>", std::string("<") + kKey + "><p>Witaj</p>", std::nullopt},
      // Plain text: the section's text decoded; the source is never read as markup.
      {"references decoded", plain, "Tom & Jerry", marked("Tomek &amp; Jerry &lt;b&gt;XL&lt;/b&gt;"),
       "Tomek & Jerry <b>XL</b>"},
      {"escaped line feed kept", plain, "a\nb", marked(R"(c\nd)"), R"(c\nd)"},
      {"text into an empty source", plain, "", marked("x"), "x"},
      {"source kept when the section is empty", plain, "a & b <c", marked(""), "a & b <c"},
      {"a source character XML does not allow", plain,
       "a\x01"
       "b",
       marked("c"), "c"},
      {"bare ampersand in the section", plain, "Tom & Jerry", marked("Tom & Jerry"), std::nullopt},
      {"element in the section", plain, "Shoe", marked("<b>But</b>"), std::nullopt},
      {"comment in the section", plain, "Shoe", marked("But<!-- x -->"), std::nullopt},
      {"marker pair missing", plain, "Shoe", "<translation_of_product_name>x</translation_of_product_name>",
       std::nullopt},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveResponse(c.source, replyWith(c.reply), kKey, c.kind), c.want);
  }
}

// A service made without a database handle, as start-up makes it when the
// database cannot be reached.
TEST(ProductDescriptionServiceWithoutDatabase, EveryOperationFailsWithADatabaseError) {
  auto made = support::ProductsWithoutDatabase();
  ASSERT_TRUE(made) << made.error().Message();
  // Refers into made, which must stay alive for the rest of the test.
  auto& service = *made;

  // Generic because the operations may return different result types. It hands back the error by
  // value, as each result is a temporary that ends with its initializer, and gives nullopt for a
  // success, which the loop below reports as a failure.
  auto errorOf = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  // Saving is tried with no fields and with one savable field: an empty set of fields is not
  // answered as a success before the database is needed.
  const std::optional<errors::Error> failures[] = {
      errorOf(service->GetProductDescription(1, 1, 1)),
      errorOf(service->SaveProductDescription(1, 1, 1, {})),
      errorOf(service->SaveProductDescription(1, 1, 1, {{"name", "x"}})),
      errorOf(service->TranslateProductDescription(1, 1, 1, 2)),
  };
  for (const auto& err : failures) {
    ASSERT_TRUE(err);
    // The message is compared in full, prefix and cause, while Is checks that the cause can still
    // be recognised beneath the prefix.
    EXPECT_EQ(err->Message(), "database error: " + db::ErrNoDatabase.Message());
    EXPECT_TRUE(Is(*err, db::ErrNoDatabase));
  }
  // The request is checked against the table before the database is needed.
  for (const model::ProductTextColumn& text : model::kProductTextColumns) {
    SCOPED_TRACE(std::string(text.column));
    // The column's name serves as the field key, so the loop covers each entry of the table,
    // including those that may not be saved.
    auto saved = service->SaveProductDescription(1, 1, 1, {{std::string(text.column), "x"}});
    ASSERT_FALSE(saved);
    // The two checks mirror each other: a savable column gets past the field check and fails with
    // ErrNoDatabase, and any other stops at ErrBadField. A column that gave both errors, or
    // neither, would fail the test.
    EXPECT_EQ(Is(saved.error(), responseErrors::ErrBadField), !text.savable) << saved.error().Message();
    EXPECT_EQ(Is(saved.error(), db::ErrNoDatabase), text.savable) << saved.error().Message();
  }
}

}  // namespace
}  // namespace korvo::productDescriptionService
