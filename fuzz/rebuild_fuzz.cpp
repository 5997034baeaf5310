// fuzz-flags: -DBOOST_BEAST_USE_STD_STRING_VIEW -DBOOST_ASIO_NO_DEPRECATED
//
// The headers bring in every app source the target needs; the flags are the
// definitions the app is built with.
//
// libFuzzer target for the markup rebuild of translations. The input is the
// source markup, a NUL byte and the reply markup (the reply is empty without
// a NUL). The whole input also goes through the prompt cleaning, and both
// halves through the resolving of one marked field of either kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/productDescriptionService/rebuild.hpp"

namespace pds = korvo::productDescriptionService;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view source = input.substr(0, nul);
  const std::string_view reply = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  (void)pds::RebuildFromResponse(source, reply);
  (void)pds::cleanForPrompt(input);
  const std::string marked = "<k>" + std::string(reply) + "</k>";
  (void)pds::resolveResponse(source, marked, "k", pds::TextKind::markup);
  (void)pds::resolveResponse(source, marked, "k", pds::TextKind::plain);
  return 0;
}
