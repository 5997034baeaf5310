// fuzz-sources:
// fuzz-flags: $(mkdir -p "$OUT/proto" && protoc --proto_path=app/proto --cpp_out="$OUT/proto" --grpc_out="$OUT/proto" --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" app/proto/translation.proto && echo -isystem "$OUT/proto" "$OUT/proto/translation.pb.cc" "$OUT/proto/translation.grpc.pb.cc")
// fuzz-flags: -DBOOST_BEAST_USE_STD_STRING_VIEW -DBOOST_ASIO_NO_DEPRECATED $(pkg-config --cflags --libs grpc++ protobuf libmariadb)
//
// The headers already bring in every app source the target needs; the flags
// add the generated translation messages, which the service's client needs
// to link, and the libraries behind them.
//
// libFuzzer target for the markup rebuild of translations. The input is the
// source markup, a NUL byte and the reply markup (the reply is empty without
// a NUL). The whole input also goes through the prompt cleaning, and both
// halves through the resolving of one marked field of either kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/productDescriptionService/productDescriptionService.hpp"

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
