// Throughput of isValidXHTML on a generated product description of about
// 1 MB, next to expat parsing the same text in the same run.
//
// expat reads the text wrapped in one root element, behind an internal DTD
// subset that declares the HTML entity names the text uses (expat knows only
// XML's five), with no-op element and character-data handlers so that it
// reports every item as the tokenizer does.
//
// Usage: xhtml_bench [repetitions]   (default 30; the best run of each counts)
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/productDescriptionService/xhtmlTokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEntityDecls =
    "<!DOCTYPE root [\n"
    "<!ENTITY eacute \"&#233;\"> <!ENTITY nbsp \"&#160;\"> <!ENTITY mdash \"&#8212;\">\n"
    "<!ENTITY euro \"&#8364;\"> <!ENTITY hellip \"&#8230;\"> <!ENTITY oacute \"&#243;\">\n"
    "<!ENTITY times \"&#215;\">\n"
    "]>\n";

// One section of a shop's long description: headings, paragraphs with
// inline markup and links, a list, an image, entities and non-ASCII text.
std::string Section(int i) {
  return fmt::format(
      "<div class=\"product-section\" id=\"section-{0}\">\n"
      "  <h2>Kolekcja {0}: caf&eacute; &amp; d&eacute;cor</h2>\n"
      "  <p>Zażółć gęślą jaźń &mdash; this <b>hand-made</b> piece is crafted from solid oak and finished with "
      "natural oils.&nbsp;Each item is unique, so grain and colour differ slightly from the photo. "
      "<a href=\"https://shop.example.com/products/{0}?utm_source=description&amp;utm_medium=link\">See the "
      "<i>full</i> range</a> or read our <a href='/care-guide'>care guide</a>&hellip;</p>\n"
      "  <ul class=\"features\">\n"
      "    <li><strong>Dimensions:</strong> 120 &times; 60 &times; 75 cm</li>\n"
      "    <li><strong>Weight:</strong> 18,5 kg</li>\n"
      "    <li><strong>Price:</strong> 349,00&nbsp;&euro; <em>(incl. VAT)</em></li>\n"
      "    <li>Wysyłka w ciągu 48 godzin, darmowy zwrot do 30 dni</li>\n"
      "  </ul>\n"
      "  <p class=\"photo\"><img src=\"/img/p/{0}/{0}-large_default.jpg\" alt=\"Dębowy stół {0}\" width=\"800\" "
      "height=\"600\"/><br/>Fot. {0}: widok z g&oacute;ry</p>\n"
      "</div>\n",
      i);
}

std::string Description(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += Section(i);
  return s;
}

void XMLCALL OnStart(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(data); }
void XMLCALL OnEnd(void* data, const XML_Char*) { ++*static_cast<std::size_t*>(data); }
void XMLCALL OnText(void* data, const XML_Char*, int) { ++*static_cast<std::size_t*>(data); }

bool ExpatParses(std::string_view doc) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::size_t items = 0;
  XML_SetUserData(parser, &items);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok)
    fmt::print(stderr, "expat: {} at line {}\n", XML_ErrorString(XML_GetErrorCode(parser)),
               XML_GetCurrentLineNumber(parser));
  XML_ParserFree(parser);
  return ok;
}

// The best time of repetitions runs of f, in seconds; false from f stops.
template <typename F>
double Best(int repetitions, F f) {
  double best = 1e9;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = Clock::now();
    if (!f()) std::exit(1);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string text = Description(1 << 20);
  const std::string wrapped = std::string(kEntityDecls) + "<root>" + text + "</root>";

  const double ours = Best(repetitions, [&] {
    if (korvo::productDescriptionService::isValidXHTML(text)) return true;
    fmt::print(stderr, "isValidXHTML rejected the benchmark text\n");
    return false;
  });
  const double expat = Best(repetitions, [&] { return ExpatParses(wrapped); });

  const double mb = text.size() / 1e6;
  fmt::print("text {:.2f} MB, best of {} runs each\n", mb, repetitions);
  fmt::print("isValidXHTML  {:8.1f} MB/s\n", mb / ours);
  fmt::print("expat         {:8.1f} MB/s\n", mb / expat);
  const double ratio = expat / ours;
  fmt::print("isValidXHTML / expat {:.2f} (target >= 0.50: {})\n", ratio, ratio >= 0.5 ? "met" : "missed");
}
