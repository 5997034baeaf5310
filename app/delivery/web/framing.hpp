// The checks of a request head that decide how its body is framed, made
// before any of the body is read; the readying of a request line for the
// parser; and the text of a reply's head.
//
// A request is refused when its framing could be read two ways, which is
// what lets a request be smuggled inside another one's body:
//   - a Host field that is not a host with an optional port, or HTTP/1.1
//     without exactly one Host field: 400;
//   - Transfer-Encoding together with Content-Length: 400;
//   - a Transfer-Encoding that is not a list of codings (tokens with
//     ";name=value" parameters), whose final coding is not "chunked", or that
//     names "chunked" more than once: 400;
//   - any other coding before the final "chunked" (gzip, ...): 501, since
//     the server decodes none;
//   - a head that the parser, which reads the body, frames otherwise than
//     this reading does: 400.
// The connection is closed after each of these answers.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace korvo::web {

// How a request head frames its body: by Content-Length (no body without
// the field), or in chunks.
enum class BodyFraming { length, chunked };

// The framing of the head's body by this server's reading of its fields, or
// the status to refuse the head with.
std::expected<BodyFraming, boost::beast::http::status> ReadFraming(const boost::beast::http::request_header<>& head);

// The status to refuse the head with, nothing when its framing is sound and
// parserChunked, whether the parser reads the body in chunks, agrees with it.
std::optional<boost::beast::http::status> FramingRefusal(const boost::beast::http::request_header<>& head,
                                                         bool parserChunked);

// Where the request line begins in the unread bytes of a connection, and
// how much of it they hold.
struct RequestStart {
  size_t skip;    // the empty lines before it, which a client may send
  bool whole;     // its line end is among the bytes
  size_t length;  // its bytes with the line end, or all that follow skip
};

// Readies the unread bytes for the parser once the request line is whole: an
// HTTP/1 minor version above 1 is rewritten in place to HTTP/1.1, which is
// how the server serves it (the parser takes only 1.0 and 1.1).
RequestStart ReadyRequestLine(std::span<char> unread);

// Appends the head of a reply as Beast's serializer writes it: the status
// line (the head's reason, or the status's standard one), each field in
// order, the blank line. Written into a buffer the connection keeps, it goes
// out with the body in one gathered write, without the serializer's
// per-buffer machinery.
void AppendResponseHead(std::string& out, const boost::beast::http::response_header<>& head);

}  // namespace korvo::web
