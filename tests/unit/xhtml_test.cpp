#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "service/productDescriptionService/htmlEntities.hpp"
#include "service/productDescriptionService/xhtmlTokenizer.hpp"

namespace pds = korvo::productDescriptionService;

namespace {

struct ValidityCase {
  std::string input;
  bool valid;
};

class XhtmlValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(XhtmlValidity, MatchesTheRules) {
  EXPECT_EQ(pds::isValidXHTML(GetParam().input), GetParam().valid) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XhtmlValidity,
    testing::Values(
        // Valid.
        ValidityCase{"", true}, ValidityCase{"plain text > more", true}, ValidityCase{"<p>a</p><p>b</p>", true},
        ValidityCase{"caf&eacute; &amp; bar", true}, ValidityCase{"<img src='a.png' alt='x'/>", true},
        ValidityCase{"<P>x</P >", true}, ValidityCase{"<p>A<br/>B</p><br></br>", true},
        ValidityCase{"<a:b xmlns:a='u'><c:d/></a:b>", true}, ValidityCase{"<a:x xmlns:a='u' xmlns:b='u'></b:x>", true},
        ValidityCase{"<p class='a' class=\"b\">x</p>", true},
        ValidityCase{"<?xml version='1.0' encoding='uTf-8'?><!DOCTYPE html><p/>", true},
        ValidityCase{"<!DOCTYPE x [<!-- it's a > b -->]><p/>", true},
        ValidityCase{"<!-- c --><p><![CDATA[<&]]>]]</p>", true},
        ValidityCase{"&#x10FFFF;&#9;&#65; \xc5\x82\xf0\x9f\x98\x80", true},
        // An element still open at the end.
        ValidityCase{"<p>x", false}, ValidityCase{"<p>A<br>B</p>", false},
        // End tags that do not match, or match nothing.
        ValidityCase{"<p>x</P>", false}, ValidityCase{"<a:x xmlns:a='u'></x>", false}, ValidityCase{"</p>", false},
        // Markup that is not well-formed.
        ValidityCase{"< p>", false}, ValidityCase{"<1p/>", false}, ValidityCase{"<p a='1'b='2'/>", false},
        ValidityCase{"<p", false}, ValidityCase{"<!-- open", false}, ValidityCase{"<![CDATA[x", false},
        ValidityCase{"<?x?", false},
        // Attributes without a quoted value, or with '<' in it.
        ValidityCase{"<input disabled/>", false}, ValidityCase{"<a href=x>y</a>", false},
        ValidityCase{"<a href='<'>y</a>", false},
        // References.
        ValidityCase{"a & b", false}, ValidityCase{"&foo;", false}, ValidityCase{"&eacute", false},
        ValidityCase{"&#X41;", false}, ValidityCase{"&#x110000;", false}, ValidityCase{"&#1;", false},
        ValidityCase{"&#xD800;", false}, ValidityCase{"<p a='&bogus;'/>", false},
        // "]]>" in text, "--" in a comment.
        ValidityCase{"a]]>b", false}, ValidityCase{"<!-- a -- b -->", false},
        ValidityCase{"<!DOCTYPE x [<!-- a -- b -->]>", false}, ValidityCase{"<!DOCTYPE x [<!-- a > b", false},
        // Bytes that are not UTF-8, characters XML does not allow.
        ValidityCase{"\xff", false}, ValidityCase{"\xc0\xaf", false}, ValidityCase{"\xed\xa0\x80", false},
        ValidityCase{"a\x01"
                     "b",
                     false},
        ValidityCase{"\xef\xbf\xbe", false}, ValidityCase{"<p a='\x01'/>", false},
        ValidityCase{"<![CDATA[\xef\xbf\xbf]]>", false},
        // XML declarations naming another version or encoding.
        ValidityCase{"<?xml version='1.1'?>", false},
        ValidityCase{"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", false}));

// One line per token: T text, S start tag with its attributes, E end tag,
// C comment, P processing instruction, D declaration; names as {space}local.
std::string Describe(const pds::Token& t) {
  const auto name = [](const pds::Name& n) { return "{" + n.space + "}" + n.local; };
  switch (t.kind) {
    case pds::TokenKind::text: return "T:" + t.data;
    case pds::TokenKind::startTag: {
      std::string s = "S:" + name(t.name);
      for (const auto& a : t.attrs) s += " " + name(a.name) + "=" + a.value;
      return s;
    }
    case pds::TokenKind::endTag: return "E:" + name(t.name);
    case pds::TokenKind::comment: return "C:" + t.data;
    case pds::TokenKind::procInst: return "P:" + t.target + "|" + t.data;
    case pds::TokenKind::declaration: return "D:" + t.data;
  }
  return {};
}

// The tokens up to the end, then "error: <message>" if reading failed.
std::vector<std::string> Tokenize(std::string_view input) {
  pds::XHTMLTokenizer tokenizer(input);
  pds::Token token;
  std::vector<std::string> out;
  for (;;) {
    const auto next = tokenizer.Next(token);
    if (!next) {
      out.push_back("error: " + next.error().Message());
      return out;
    }
    if (!*next) return out;
    out.push_back(Describe(token));
  }
}

struct StreamCase {
  std::string input;
  std::vector<std::string> tokens;
};

class XhtmlTokens : public testing::TestWithParam<StreamCase> {};

TEST_P(XhtmlTokens, Stream) { EXPECT_EQ(Tokenize(GetParam().input), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Cases, XhtmlTokens,
    testing::Values(
        StreamCase{"<a:x xmlns:a='urn:a' xmlns=\"urn:d\"><y b:z='1' xml:lang='pl' w='2'/></a:x><y/>",
                   {"S:{urn:a}x {xmlns}a=urn:a {}xmlns=urn:d",
                    "S:{urn:d}y {b}z=1 {http://www.w3.org/XML/1998/namespace}lang=pl {}w=2", "E:{urn:d}y", "E:{urn:a}x",
                    "S:{}y", "E:{}y"}},
        // An inner declaration hides the outer one until its element ends.
        StreamCase{"<p xmlns:a='1'><a:q xmlns:a='2'/><a:q/></p>",
                   {"S:{}p {xmlns}a=1", "S:{2}q {xmlns}a=2", "E:{2}q", "S:{1}q", "E:{1}q", "E:{}p"}},
        // Attribute lists shrink and grow from one tag to the next.
        StreamCase{"<a x='1' y='2' z='3'><b w='4'></b><c/><d p='5' q='6'/></a>",
                   {"S:{}a {}x=1 {}y=2 {}z=3", "S:{}b {}w=4", "E:{}b", "S:{}c", "E:{}c", "S:{}d {}p=5 {}q=6", "E:{}d",
                    "E:{}a"}},
        StreamCase{"a\r\nb\rc<![CDATA[<x>&amp;\r\n]]>d<p t='1\r\n2\r'/>",
                   {"T:a\nb\nc<x>&amp;\nd", "S:{}p {}t=1\n2\n", "E:{}p"}},
        StreamCase{"&lt;&gt;&amp;&apos;&quot;&#65;&#x10FFFF;&#13;&eacute;&nbsp;&euro;",
                   {"T:<>&'\"A\xf4\x8f\xbf\xbf\r\xc3\xa9\xc2\xa0\xe2\x82\xac"}},
        StreamCase{"<?php echo 1; ?><!DOCTYPE html [<!ENTITY x '>'>]><!--c--><?x?>",
                   {"P:php|echo 1; ", "D:DOCTYPE html [<!ENTITY x '>'>]", "C:c", "P:x|"}},
        // A comment in a declaration is skipped whole: its ">" and quote end nothing.
        StreamCase{"<!DOCTYPE x [<!-- a > b's -->]><p/>", {"D:DOCTYPE x [<!-- a > b's -->]", "S:{}p", "E:{}p"}},
        // Tokens before an error are delivered; the error names its offset.
        StreamCase{"<p>x</P>", {"S:{}p", "T:x", "error: XML syntax error at offset 4: element <p> closed by </P>"}},
        StreamCase{"</P>", {"error: XML syntax error at offset 0: unexpected end element </P>"}},
        StreamCase{"<b>",
                   {"S:{}b",
                    "error: XML syntax error at offset 3: unexpected end of input: element <b> is "
                    "not closed"}}));

TEST(HtmlEntities, Has252DistinctSortedNames) {
  const auto all = pds::HtmlEntities();
  std::set<std::string_view> names;
  for (const auto& e : all) names.insert(e.name);
  EXPECT_EQ(all.size(), 252u);
  EXPECT_EQ(names.size(), 252u);
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, &pds::HtmlEntity::name));
  EXPECT_EQ(pds::LookupHtmlEntity("nbsp"), 0xA0u);
  EXPECT_EQ(pds::LookupHtmlEntity("yuml"), 0xFFu);
  EXPECT_EQ(pds::LookupHtmlEntity("Alpha"), 913u);
  EXPECT_EQ(pds::LookupHtmlEntity("thetasym"), 977u);
  EXPECT_EQ(pds::LookupHtmlEntity("euro"), 8364u);
  EXPECT_EQ(pds::LookupHtmlEntity("apos"), 0u);
  EXPECT_EQ(pds::LookupHtmlEntity("Nbsp"), 0u);
}

}  // namespace
