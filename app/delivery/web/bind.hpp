// Decoding a request body into named text fields by its Content-Type:
// a JSON object (application/json or any +json type), a URL-encoded form,
// or a multipart form. Content-Type parameters other than the multipart
// boundary are ignored; of a repeated form field the last value counts.
// A JSON body is read without building its document, and one that nests
// deeper than kMaxJSONDepth levels (the object itself is the first) fails
// at the first bracket too many.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "delivery/web/context.hpp"

namespace korvo::web {

using Fields = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t kMaxJSONDepth = 64;

// The values of the named keys that the body holds. A JSON value of one of
// these keys must be a string (null counts as absent); other keys are not
// looked at. Fails for a body that does not decode and for a missing or
// unsupported Content-Type.
Result<Fields> BindBody(const Ctx& c, std::initializer_list<std::string_view> keys);

// Every field of the body: all members of a JSON object, which must all be
// strings, or every field of a form. Fails like BindBody.
Result<Fields> BindAllFields(const Ctx& c);

// The same as BindBody for a JSON body only; any other Content-Type fails.
Result<Fields> BindJSON(const Ctx& c, std::initializer_list<std::string_view> keys);

// The value of a field, "" when absent.
inline std::string FieldValue(const Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace korvo::web
