// Which request heads are refused for framing that could be read two ways,
// checked against Beast's parser; request lines readied for it; reply heads
// written as Beast's serializer writes them.
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/web/framing.hpp"

namespace korvo::web {
namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;

// A request of that version with these header fields and the body after
// its head.
std::string requestText(unsigned version, const std::vector<std::pair<http::field, std::string>>& fields,
                        std::string_view after = "") {
  std::string text = "POST /x HTTP/1." + std::to_string(version % 10) + "\r\n";
  for (const auto& [name, value] : fields) text += std::string(http::to_string(name)) + ": " + value + "\r\n";
  return text + "\r\n" + std::string(after);
}

// What the server makes of a request, read as it reads one: the head by
// the parser, then checked; the body by the parser.
struct Reading {
  std::optional<http::status> refusal;                                     // the server's answer to a refused head
  std::expected<BodyFraming, http::status> framing = BodyFraming::length;  // the checks' own reading
  bool parserChunked = false;                                              // the parser's framing of the body
  std::string body;                                                        // the body the parser read
  size_t used = 0;  // the bytes of the request, when it was whole
};

Reading readRequest(std::string_view raw) {
  Reading out;
  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  size_t used = parser.put(net::buffer(raw.data(), raw.size()), ec);
  // A head the parser refuses gets 400, as one the checks refuse.
  if (ec || !parser.is_header_done()) {
    out.refusal = http::status::bad_request;
    return out;
  }
  out.framing = ReadFraming(parser.get());
  out.parserChunked = parser.chunked();
  out.refusal = FramingRefusal(parser.get(), parser.chunked());
  parser.eager(true);
  while (!parser.is_done() && !ec && used < raw.size()) {
    used += parser.put(net::buffer(raw.data() + used, raw.size() - used), ec);
  }
  if (parser.is_done()) out.used = used;
  out.body = parser.get().body();
  return out;
}

TEST(FramingRefusal, HostAndTransferCodings) {
  struct Case {
    unsigned version;
    std::vector<std::pair<http::field, std::string>> fields;
    std::optional<http::status> refusal;
  };
  const auto host = std::pair{http::field::host, std::string("example.com")};
  auto hostIs = [](std::string value) { return std::pair{http::field::host, std::move(value)}; };
  auto te = [](std::string value) { return std::pair{http::field::transfer_encoding, std::move(value)}; };
  const auto length = std::pair{http::field::content_length, std::string("5")};
  const Case cases[] = {
      {11, {host}, std::nullopt},
      {11, {}, http::status::bad_request},
      {11, {host, host}, http::status::bad_request},
      // HTTP/1.0 has no Host requirement.
      {10, {}, std::nullopt},
      // A host with an optional port, a bracketed literal or a name.
      {11, {hostIs("example.com:8080")}, std::nullopt},
      {11, {hostIs("127.0.0.1")}, std::nullopt},
      {11, {hostIs("[::1]:3000")}, std::nullopt},
      {11, {hostIs("shop%2Dx.test")}, std::nullopt},
      {11, {hostIs("a:")}, std::nullopt},
      {11, {hostIs("")}, std::nullopt},
      {11, {hostIs("a b")}, http::status::bad_request},
      {11, {hostIs("a/b")}, http::status::bad_request},
      {11, {hostIs("a:b:c")}, http::status::bad_request},
      {11, {hostIs("a:80x")}, http::status::bad_request},
      {11, {hostIs("a@b")}, http::status::bad_request},
      {11, {hostIs("a%2")}, http::status::bad_request},
      {11, {hostIs("[::1")}, http::status::bad_request},
      {11, {hostIs("[]")}, http::status::bad_request},
      {11, {hostIs("[::1]x")}, http::status::bad_request},
      {10, {hostIs("a b")}, http::status::bad_request},
      {11, {host, te("chunked")}, std::nullopt},
      {11, {host, te("Chunked ")}, std::nullopt},
      {11, {host, te("chunked;x=1")}, std::nullopt},
      {11, {host, te("chunked ; x = \"a, b\" ;y=2")}, std::nullopt},
      // Empty list elements are allowed.
      {11, {host, te(", ,chunked,")}, std::nullopt},
      {11, {host, te(","), te("chunked")}, std::nullopt},
      // Not a list of codings with parameters.
      {11, {host, te(";x, chunked")}, http::status::bad_request},
      {11, {host, te("chunked, ;x")}, http::status::bad_request},
      {11, {host, te("chunked;")}, http::status::bad_request},
      {11, {host, te("chunked;x")}, http::status::bad_request},
      {11, {host, te("chunked;x=")}, http::status::bad_request},
      {11, {host, te("chunked;x=\"open")}, http::status::bad_request},
      {11, {host, te("chunked x")}, http::status::bad_request},
      {11, {host, te("(chunked)")}, http::status::bad_request},
      // The final coding is not chunked: the body's end cannot be known.
      {11, {host, te("gzip")}, http::status::bad_request},
      {11, {host, te("xchunked")}, http::status::bad_request},
      {11, {host, te("identity")}, http::status::bad_request},
      {11, {host, te("chunked, gzip")}, http::status::bad_request},
      {11, {host, te("")}, http::status::bad_request},
      {11, {host, te("chunked, chunked")}, http::status::bad_request},
      {11, {host, te("chunked"), te("chunked")}, http::status::bad_request},
      {11, {host, te("chunked"), te("gzip")}, http::status::bad_request},
      // Codings the server does not decode.
      {11, {host, te("gzip, chunked")}, http::status::not_implemented},
      {11, {host, te("gzip;q=1, chunked")}, http::status::not_implemented},
      {11, {host, te("gzip"), te("chunked")}, http::status::not_implemented},
      // Both framings at once, whatever the coding.
      {11, {host, te("chunked"), length}, http::status::bad_request},
      {11, {host, length, te("gzip, chunked")}, http::status::bad_request},
      {11, {host, length}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string raw = requestText(c.version, c.fields);
    SCOPED_TRACE(raw);
    EXPECT_EQ(readRequest(raw).refusal, c.refusal);
  }
}

// The checks' own reading and the parser's must never differ, else what the
// checks pass as one request's body the parser reads as further requests.
TEST(FramingRefusal, RefusesAHeadTheParserFramesOtherwise) {
  http::request_header<> head;
  head.version(11);
  head.set(http::field::host, "x");
  head.set(http::field::transfer_encoding, "chunked");
  EXPECT_EQ(FramingRefusal(head, true), std::nullopt);
  EXPECT_EQ(FramingRefusal(head, false), http::status::bad_request);
  head.erase(http::field::transfer_encoding);
  EXPECT_EQ(FramingRefusal(head, false), std::nullopt);
  EXPECT_EQ(FramingRefusal(head, true), http::status::bad_request);
}

// Generated Transfer-Encoding values, one field or two: every value the
// checks read as chunked the parser frames as chunked too, reading exactly
// the chunked body and none of the request after it.
TEST(ReadFraming, AgreesWithTheParserOnGeneratedCodingLists) {
  const std::vector<std::string> pieces = {
      "chunked", "Chunked", "CHUNKED",    "gzip", "identity", "x",  "chunkedx", ",",    ", ",
      " ,",      " ",       "\t",         ";",    "; ",       "=",  "q=1",      ";q=1", "; q = 1",
      "\"",      "\"a,b\"", "\"a\\\"b\"", "\\",   ";x",       "==", "\xff",     "("};
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  std::mt19937 random(20260103);
  auto value = [&] {
    std::string out;
    for (size_t n = 1 + random() % 7; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  std::vector<std::vector<std::string>> lists = {{";x, chunked"}, {";x", "chunked"}, {"a;b=c, chunked"}};
  for (int i = 0; i < 20000; ++i) {
    lists.push_back(random() % 5 == 0 ? std::vector{value(), value()} : std::vector{value()});
  }
  size_t passed = 0, refused = 0, parserChunkedButRefused = 0;
  for (const auto& list : lists) {
    std::vector<std::pair<http::field, std::string>> fields = {{http::field::host, "x"}};
    for (const auto& v : list) fields.emplace_back(http::field::transfer_encoding, v);
    std::string raw = requestText(11, fields, body + next);
    Reading reading = readRequest(raw);
    if (reading.framing != BodyFraming::chunked) {
      ++refused;
      parserChunkedButRefused += reading.parserChunked;
      continue;
    }
    ++passed;
    SCOPED_TRACE(raw);
    EXPECT_TRUE(reading.parserChunked);
    EXPECT_EQ(reading.refusal, std::nullopt);
    EXPECT_EQ(reading.body, "abc");
    EXPECT_EQ(reading.used, raw.size() - next.size());
  }
  // Both sides of the check are well covered, and so are values the parser
  // alone would have read as chunked.
  EXPECT_GT(passed, lists.size() / 50) << passed << " passed, " << refused << " refused";
  EXPECT_GT(refused, lists.size() / 2);
  EXPECT_GT(parserChunkedButRefused, lists.size() / 50);
}

// The unread bytes before a request head: empty lines dropped, the line's
// end found, a later HTTP/1 minor version served as 1.1.
TEST(ReadyRequestLine, DropsEmptyLinesAndServesLaterMinorVersionsAsOneOne) {
  struct Case {
    std::string bytes;
    size_t skip;
    bool whole;
    size_t length;
    std::string readied;  // the bytes afterwards
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, true, 16, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"\r\nGET / HTTP/1.1\r\n", 2, true, 16, "\r\nGET / HTTP/1.1\r\n"},
      {"\r\n\r\n\nGET / HTTP/1.1\r\n", 5, true, 16, "\r\n\r\n\nGET / HTTP/1.1\r\n"},
      {"\r\n\r\n", 4, false, 0, "\r\n\r\n"},
      {"\r\n\r", 2, false, 1, "\r\n\r"},
      {"", 0, false, 0, ""},
      {"GET / HTT", 0, false, 9, "GET / HTT"},
      // A lone CR is no empty line: left for the parser to refuse.
      {"\rGET / HTTP/1.1\r\n", 0, true, 17, "\rGET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.2\r\nHost: x\r\n", 0, true, 16, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"\r\nGET / HTTP/1.9\n", 2, true, 15, "\r\nGET / HTTP/1.1\n"},
      {"GET / HTTP/1.2", 0, false, 14, "GET / HTTP/1.2"},
      {"GET / HTTP/1.0\r\n", 0, true, 16, "GET / HTTP/1.0\r\n"},
      {"GET / HTTP/2.2\r\n", 0, true, 16, "GET / HTTP/2.2\r\n"},
      {"GET / HTTP/1.x\r\n", 0, true, 16, "GET / HTTP/1.x\r\n"},
      {"GET /HTTP/1.2\r\n", 0, true, 15, "GET /HTTP/1.2\r\n"},
      {"GET / HTTP/1.12\r\n", 0, true, 17, "GET / HTTP/1.12\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = c.bytes;
    RequestStart start = ReadyRequestLine(bytes);
    EXPECT_EQ(start.skip, c.skip);
    EXPECT_EQ(start.whole, c.whole);
    EXPECT_EQ(start.length, c.length);
    EXPECT_EQ(bytes, c.readied);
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
