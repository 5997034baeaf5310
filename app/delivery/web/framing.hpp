// The checks of a request head that decide how its body is framed, made
// before any of the body is read; and the text of a reply's head.
//
// A request is refused when its framing could be read two ways, which is
// what lets a request be smuggled inside another one's body:
//   - HTTP/1.1 without exactly one Host field: 400;
//   - Transfer-Encoding together with Content-Length: 400;
//   - a Transfer-Encoding whose final coding is not "chunked", or that names
//     "chunked" more than once: 400;
//   - any other coding before the final "chunked" (gzip, ...): 501, since
//     the server decodes none.
// The connection is closed after each of these answers.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>

namespace korvo::web {

// The status to refuse the head with; nothing when its framing is sound.
std::optional<boost::beast::http::status> FramingRefusal(const boost::beast::http::request_header<>& head);

// Appends the head of a reply as Beast's serializer writes it: the status
// line (the head's reason, or the status's standard one), each field in
// order, the blank line. Written into a buffer the connection keeps, it goes
// out with the body in one gathered write, without the serializer's
// per-buffer machinery.
void AppendResponseHead(std::string& out, const boost::beast::http::response_header<>& head);

}  // namespace korvo::web
