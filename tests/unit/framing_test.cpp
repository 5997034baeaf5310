// Which request heads are refused for framing that could be read two ways;
// reply heads written as Beast's serializer writes them.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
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

// Standard and custom reasons, an unknown code, HTTP/1.0, repeated and
// custom fields, none at all.
TEST(AppendResponseHead, WritesWhatTheSerializerWrites) {
  struct Case {
    unsigned version;
    unsigned code;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {11, 200, "", {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", "57"}}},
      {10, 405, "", {{"Allow", "GET"}, {"Connection", "keep-alive"}}},
      {11, 204, "", {}},
      {11, 100, "", {}},
      {11, 599, "", {{"X-Custom", ""}}},
      {11, 404, "Nothing Here", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"x-lower", "v"}}},
  };
  for (const auto& c : cases) {
    http::response<http::empty_body> res;
    res.version(c.version);
    res.result(c.code);
    if (!c.reason.empty()) res.reason(c.reason);
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    std::ostringstream written;
    written << res.base();
    std::string head;
    AppendResponseHead(head, res.base());
    SCOPED_TRACE(written.str());
    EXPECT_EQ(head, written.str());
  }
}

}  // namespace
}  // namespace korvo::web
