// Which request heads are refused for framing that could be read two ways.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "delivery/web/framing.hpp"

namespace korvo::web {
namespace {

namespace http = boost::beast::http;

TEST(FramingRefusal, HostAndTransferCodings) {
  struct Case {
    unsigned version;
    std::vector<std::pair<http::field, std::string>> fields;
    std::optional<http::status> refusal;
  };
  const auto host = std::pair{http::field::host, std::string("example.com")};
  auto te = [](std::string value) { return std::pair{http::field::transfer_encoding, std::move(value)}; };
  const auto length = std::pair{http::field::content_length, std::string("5")};
  const Case cases[] = {
      {11, {host}, std::nullopt},
      {11, {}, http::status::bad_request},
      {11, {host, host}, http::status::bad_request},
      // HTTP/1.0 has no Host requirement.
      {10, {}, std::nullopt},
      {11, {host, te("chunked")}, std::nullopt},
      {11, {host, te("Chunked ")}, std::nullopt},
      {11, {host, te("chunked;x=1")}, std::nullopt},
      // The final coding is not chunked: the body's end cannot be known.
      {11, {host, te("gzip")}, http::status::bad_request},
      {11, {host, te("xchunked")}, http::status::bad_request},
      {11, {host, te("identity")}, http::status::bad_request},
      {11, {host, te("chunked, gzip")}, http::status::bad_request},
      {11, {host, te("")}, http::status::bad_request},
      {11, {host, te("chunked, chunked")}, http::status::bad_request},
      {11, {host, te("chunked"), te("chunked")}, http::status::bad_request},
      // Codings the server does not decode.
      {11, {host, te("gzip, chunked")}, http::status::not_implemented},
      {11, {host, te("gzip"), te("chunked")}, http::status::not_implemented},
      // Both framings at once, whatever the coding.
      {11, {host, te("chunked"), length}, http::status::bad_request},
      {11, {host, length, te("gzip, chunked")}, http::status::bad_request},
      {11, {host, length}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::request_header<> head;
    head.version(c.version);
    std::string shown = std::to_string(c.version);
    for (const auto& [name, value] : c.fields) {
      head.insert(name, value);
      shown += " | " + std::string(http::to_string(name)) + ": " + value;
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(FramingRefusal(head), c.refusal);
  }
}

}  // namespace
}  // namespace korvo::web
