// Tokenizes any input to its end, checking that the stream is consistent
// (tags balanced, a bounded number of tokens, the final report repeated on
// the next call) and that isValidXHTML gives the same verdict.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "service/productDescriptionService/xhtmlTokenizer.hpp"

namespace pds = korvo::productDescriptionService;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  pds::XHTMLTokenizer tokenizer(input);
  pds::Token token;
  std::vector<pds::Name> open;
  std::size_t tokens = 0;
  bool valid = false;
  for (;;) {
    const auto next = tokenizer.Next(token);
    if (!next || !*next) {
      valid = next.has_value();
      const auto again = tokenizer.Next(token);
      if (again.has_value() != valid || (valid && *again)) std::abort();
      break;
    }
    // Every token but the end tag of an empty-element tag consumes at least one byte.
    if (++tokens > 2 * size) std::abort();
    if (token.kind == pds::TokenKind::startTag) open.push_back(token.name);
    if (token.kind == pds::TokenKind::endTag) {
      if (open.empty() || open.back() != token.name) std::abort();
      open.pop_back();
    }
    if (token.kind == pds::TokenKind::text && token.data.empty()) std::abort();
  }
  if (valid && !open.empty()) std::abort();
  if (pds::isValidXHTML(input) != valid) std::abort();
  return 0;
}
