/*
 * Judges from the head fields alone whether a request body has one clear length, and writes reply
 * heads as plain text. The refusal check splits the Transfer-Encoding fields into a list of names
 * and looks at the last one first, then at those before it.
 */
#include "delivery/web/framing.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "utils/text/text.hpp"

namespace korvo::web {
namespace http = boost::beast::http;

namespace {

// The coding names of every Transfer-Encoding field, in order; a coding's
// parameters (";q=...") are left off and empty list elements skipped.
std::vector<std::string_view> codings(const http::request_header<>& head) {
  // The views point into the fields of head, so they hold only while it is unchanged. "gzip;q=1,
  // ,chunked" gives "gzip" and "chunked".
  std::vector<std::string_view> out;
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      element = text::TrimSpace(element.substr(0, element.find(';')));
      if (!element.empty()) out.push_back(element);
    }
  }
  return out;
}

}  // namespace

std::optional<http::status> FramingRefusal(const http::request_header<>& head) {
  if (head.version() >= 11 && head.count(http::field::host) != 1) return http::status::bad_request;
  if (head.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (head.count(http::field::content_length) != 0) return http::status::bad_request;
  std::vector<std::string_view> names = codings(head);
  auto chunked = [](std::string_view name) { return boost::beast::iequals(name, "chunked"); };
  // The list is empty when the field is present but holds only commas or blanks.
  if (names.empty() || !chunked(names.back())) return http::status::bad_request;
  names.pop_back();
  // Checked before other codings, so "gzip, chunked, chunked" gets 400, while "gzip, chunked" gets
  // 501.
  if (std::any_of(names.begin(), names.end(), chunked)) return http::status::bad_request;
  if (!names.empty()) return http::status::not_implemented;
  return std::nullopt;
}

void AppendResponseHead(std::string& out, const http::response_header<>& head) {
  unsigned version = head.version();
  unsigned code = head.result_int();
  // Version 11 gives "1.1" and code 404 the digits 4, 0, 4. The array has no closing NUL, so
  // sizeof is exactly the text's length.
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out.append(head.reason());
  out.append("\r\n");
  for (const auto& field : head) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace korvo::web
