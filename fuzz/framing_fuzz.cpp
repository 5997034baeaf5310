// Reads any input as Transfer-Encoding values (one field per line) of a
// request with a chunked body, and checks that the framing checks and Beast's
// parser, which reads the body, never differ: a head the checks read as
// chunked passes, and the parser frames it as chunked too and reads exactly
// that body.
// fuzz-flags: -DBOOST_BEAST_USE_STD_STRING_VIEW -DBOOST_ASIO_NO_DEPRECATED
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/web/framing.hpp"

namespace http = boost::beast::http;
namespace net = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view values(reinterpret_cast<const char*>(data), size);
  std::string head = "POST /x HTTP/1.1\r\nHost: x\r\n";
  for (;;) {
    auto end = values.find('\n');
    std::string_view value = values.substr(0, end);
    // Bytes that end a field line belong to no value.
    if (value.find('\r') != std::string_view::npos) return 0;
    head += "Transfer-Encoding: " + std::string(value) + "\r\n";
    if (end == std::string_view::npos) break;
    values.remove_prefix(end + 1);
  }
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string raw = head + "\r\n" + body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  size_t used = parser.put(net::buffer(raw), ec);
  if (ec || !parser.is_header_done()) return 0;  // the server answers 400
  auto framing = korvo::web::ReadFraming(parser.get());
  auto refusal = korvo::web::FramingRefusal(parser.get(), parser.chunked());
  if (framing && *framing == korvo::web::BodyFraming::length) std::abort();  // a Transfer-Encoding was sent
  if (!framing) return 0;                                                    // refused, the body unread
  if (!parser.chunked() || refusal) std::abort();
  parser.eager(true);
  while (!parser.is_done() && !ec && used < raw.size()) {
    used += parser.put(net::buffer(raw.data() + used, raw.size() - used), ec);
  }
  if (ec || !parser.is_done() || parser.get().body() != "abc" || used != head.size() + 2 + body.size()) std::abort();
  return 0;
}
