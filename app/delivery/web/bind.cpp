#include "delivery/web/bind.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "delivery/web/request.hpp"
#include "utils/text/text.hpp"

namespace korvo::web {
namespace {

using Keys = std::initializer_list<std::string_view>;

const Error ErrUnsupportedContentType{"unsupported content type"};
const Error ErrBadBody{"request body cannot be decoded"};

// The fields a binding keeps: the named keys, or every key of the body.
struct Wanted {
  // An initializer_list does not own its elements, so a Wanted must not be kept beyond the call
  // that passed the keys.
  Keys keys;
  bool every = false;

  bool Has(std::string_view key) const { return every || std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

// The value of a parameter of a header value such as a Content-Type
// ("multipart/form-data; boundary=x") or a Content-Disposition; quotes removed.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  for (size_t start = header.find(';'); start != std::string_view::npos;) {
    size_t end = header.find(';', start + 1);
    std::string_view piece =
        text::TrimSpace(header.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || text::ToLowerASCII(text::TrimSpace(piece.substr(0, eq))) != name) continue;
    std::string_view value = text::TrimSpace(piece.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// How a member of the body's object was given: only its last value counts.
struct Member {
  enum Kind { text, null, other } kind = other;
  std::string value;
};

// Reads the members of a JSON object as the parser meets them, without
// building the document: a body costs no more than its wanted texts, and
// nesting past kMaxJSONDepth stops the parse at the bracket that goes too
// deep. The parser calls these by name (nlohmann's SAX interface).
class ObjectReader {
 public:
  explicit ObjectReader(const Wanted& wanted) : wanted_(wanted) {}

  bool start_object(std::size_t) { return enter(true); }
  bool start_array(std::size_t) { return enter(false); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(std::string& name) {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool string(std::string& value) { return scalar(Member{Member::text, std::move(value)}); }
  bool null() { return scalar(Member{Member::null, {}}); }
  bool boolean(bool) { return scalar({}); }
  bool number_integer(std::int64_t) { return scalar({}); }
  bool number_unsigned(std::uint64_t) { return scalar({}); }
  bool number_float(double, const std::string&) { return scalar({}); }
  bool binary(nlohmann::json::binary_t&) { return scalar({}); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  // The fields once the parse has succeeded: a named key's null counts as
  // absent; a body taken whole must hold texts only.
  Result<Fields> Take() && {
    Fields fields;
    for (auto& [name, member] : members_) {
      if (member.kind == Member::null && !wanted_.every) continue;
      if (member.kind != Member::text) return errors::Fail(ErrBadBody);
      fields.emplace(name, std::move(member.value));
    }
    return fields;
  }

 private:
  // The body itself must be an object; a member's value may nest.
  bool enter(bool object) {
    if (depth_ == 0 && !object) return false;
    if (++depth_ > kMaxJSONDepth) return false;
    if (depth_ == 2) keep({});
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool scalar(Member member) {
    if (depth_ == 0) return false;
    if (depth_ == 1) keep(std::move(member));
    return true;
  }
  void keep(Member member) {
    if (wanted_.Has(key_)) members_.insert_or_assign(key_, std::move(member));
  }

  const Wanted& wanted_;
  std::size_t depth_ = 0;
  std::string key_;
  std::map<std::string, Member, std::less<>> members_;
};

Result<Fields> fromJSON(std::string_view body, const Wanted& wanted) {
  ObjectReader reader(wanted);
  if (!nlohmann::json::sax_parse(body, &reader)) return errors::Fail(ErrBadBody);
  return std::move(reader).Take();
}

Result<Fields> fromURLEncoded(std::string_view body, const Wanted& wanted) {
  auto pairs = ParseForm(body);
  if (!pairs) return errors::Fail(ErrBadBody);
  Fields fields;
  for (auto& [key, value] : *pairs) {
    // A later pair replaces an earlier one with the same key.
    if (wanted.Has(key)) fields.insert_or_assign(key, std::move(value));
  }
  return fields;
}

// The form-data parts of a multipart body (RFC 7578); file parts are skipped.
Result<Fields> fromMultipart(std::string_view body, std::string_view contentType, const Wanted& wanted) {
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return errors::Fail(ErrBadBody);
  const std::string delimiter = "--" + *boundary;
  // The first delimiter either opens the body or follows a preamble, and then it must begin a
  // line. The second find steps over that line break, so that pos ends up just behind the
  // delimiter.
  size_t pos = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (pos == std::string_view::npos) return errors::Fail(ErrBadBody);
  pos = body.find(delimiter, pos) + delimiter.size();

  Fields fields;
  while (true) {
    // Two dashes behind a delimiter close the body, a line break opens another part. pos is at
    // most the body's size, so on a body cut off here substr gives a shorter text and the second
    // check refuses it.
    if (body.substr(pos, 2) == "--") return fields;
    if (body.substr(pos, 2) != "\r\n") return errors::Fail(ErrBadBody);
    // The search begins at the line break behind the delimiter, so a part without headers is found
    // too: headersEnd equals pos, and headers below is empty.
    size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return errors::Fail(ErrBadBody);
    // The delimiter's CRLF may be the one that ends the headers: a part
    // without content.
    size_t next = body.find("\r\n" + delimiter, headersEnd + 2);
    if (next == std::string_view::npos) return errors::Fail(ErrBadBody);

    std::string_view headers = body.substr(pos + 2, headersEnd + 2 - (pos + 2));
    // For a part without content next lies before the usual start: with headersEnd 40 and next 42,
    // min(44, 42) gives 42 and a length of 0. Without min the subtraction would wrap around.
    size_t contentStart = std::min(headersEnd + 4, next);
    std::string_view content = body.substr(contentStart, next - contentStart);
    std::optional<std::string> name;
    bool isFile = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos ||
          text::ToLowerASCII(text::TrimSpace(line.substr(0, colon))) != "content-disposition") {
        continue;
      }
      std::string_view disposition = line.substr(colon + 1);
      name = headerParam(disposition, "name");
      isFile = headerParam(disposition, "filename").has_value();
    }
    if (name && !isFile && wanted.Has(*name)) fields.insert_or_assign(*name, std::string(content));
    // next is at the line break before the delimiter, so this puts pos just behind the delimiter
    // again, as each round expects.
    pos = next + 2 + delimiter.size();
  }
}

std::string_view contentTypeOf(const Ctx& c) { return c.Req()[http::field::content_type]; }

// The Content-Type without parameters, in lower case.
std::string mediaTypeOf(std::string_view contentType) {
  return text::ToLowerASCII(text::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

bool jsonType(std::string_view mediaType) {
  // The suffix form admits types such as "application/problem+json".
  return mediaType == "application/json" || (mediaType.starts_with("application/") && mediaType.ends_with("+json"));
}

Result<Fields> bindFields(const Ctx& c, const Wanted& wanted) {
  std::string_view contentType = contentTypeOf(c);
  std::string mediaType = mediaTypeOf(contentType);
  std::string_view body = c.Req().body();
  if (jsonType(mediaType)) return fromJSON(body, wanted);
  if (mediaType == "application/x-www-form-urlencoded") return fromURLEncoded(body, wanted);
  if (mediaType == "multipart/form-data") return fromMultipart(body, contentType, wanted);
  return errors::Fail(ErrUnsupportedContentType);
}

}  // namespace

Result<Fields> BindBody(const Ctx& c, Keys keys) { return bindFields(c, {keys}); }

Result<Fields> BindAllFields(const Ctx& c) { return bindFields(c, {.keys = {}, .every = true}); }

Result<Fields> BindJSON(const Ctx& c, Keys keys) {
  if (!jsonType(mediaTypeOf(contentTypeOf(c)))) return errors::Fail(ErrUnsupportedContentType);
  return fromJSON(c.Req().body(), {keys});
}

}  // namespace korvo::web
