/*
 * Turns environment variables into typed settings. A binding text holds a variable's name and,
 * after a comma, its default; resolveBinding picks the text to use, and the setValue overload for
 * the field's type converts it. A failed conversion returns an error naming the variable and
 * leaves the field unchanged. Fault::Message words a problem with a setting and hides the values
 * of the variables IsSecret lists.
 */
#include "config/binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "config/duration.hpp"
#include "utils/text/text.hpp"

namespace korvo::config {
namespace {

using errors::Error;
using errors::Fail;
using errors::Result;

Result<void> conversionError(std::string_view variable, const Error& reason) {
  // fmt fills only the braces, so %w is left in the text for Wrap.
  return Fail(Error::Wrap(fmt::format("env {}: %w", variable), reason));
}

Error syntaxError(std::string_view text, std::string_view kind) {
  return Error(fmt::format("invalid syntax parsing {:?} as {}", text, kind));
}

// An optional sign and decimal digits only, within the int64 range.
Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is taken off: "+-5" leaves "-5", which the digit check refuses.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(syntaxError(text, "integer"));
  }
  // from_chars takes a '-' but no '+'.
  std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t value = 0;
  // The text is known to be digits by now, so the only failure left is the range, as with
  // 9223372036854775808.
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc{}) {
    return Fail(Error(fmt::format("value out of range parsing {:?} as integer", text)));
  }
  return value;
}

Result<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return Fail(syntaxError(text, "boolean"));
}

}  // namespace

// Names must match exactly. A new secret setting has to be added here, or Fault::Message prints
// its value.
bool IsSecret(std::string_view variable) {
  for (std::string_view secret : {"AUTH_JWT_SECRET", "AUTH_JWT_PREVIOUS_SECRETS", "DB_PASSWORD", "EMAIL_SMTP_PASSWORD",
                                  "OAUTH_GOOGLE_CLIENT_SECRET"}) {
    if (variable == secret) return true;
  }
  return false;
}

std::string Fault::Message() const {
  if (variable.empty()) return problem;
  if (!value) return fmt::format("{}: {}", variable, problem);
  if (IsSecret(variable)) return fmt::format("{}=(hidden): {}", variable, problem);
  return fmt::format("{}={:?}: {}", variable, *value, problem);
}

EnvTag parseEnvTag(std::string_view binding) {
  auto comma = binding.find(',');
  // Only the first comma separates, so "HOSTS,a,b" has the default "a,b". "HOSTS," has an empty
  // default, which differs from having none. The views point into binding and must not outlive it.
  if (comma == std::string_view::npos) return {binding, std::nullopt};
  return {binding.substr(0, comma), binding.substr(comma + 1)};
}

BoundValue resolveBinding(std::string_view fieldName, std::string_view binding) {
  EnvTag tag = parseEnvTag(binding);
  BoundValue bound{std::string(tag.name.empty() ? fieldName : tag.name), std::nullopt};
  // A variable that is set but empty still counts as set, so the default is not used.
  if (const char* value = std::getenv(bound.variable.c_str())) {
    bound.text = value;
  } else if (tag.defaultValue) {
    bound.text = std::string(*tag.defaultValue);
  }
  return bound;
}

Result<void> setValue(std::string& field, std::string_view text, std::string_view) {
  field = text;
  return {};
}

Result<void> setValue(std::int64_t& field, std::string_view text, std::string_view variable) {
  auto value = parseInt(text);
  if (!value) return conversionError(variable, value.error());
  field = *value;
  return {};
}

Result<void> setValue(bool& field, std::string_view text, std::string_view variable) {
  auto value = parseBool(text);
  if (!value) return conversionError(variable, value.error());
  field = *value;
  return {};
}

Result<void> setValue(std::chrono::nanoseconds& field, std::string_view text, std::string_view variable) {
  auto value = ParseDuration(text);
  if (!value) return conversionError(variable, value.error());
  field = *value;
  return {};
}

Result<void> setValue(std::vector<std::string>& field, std::string_view text, std::string_view) {
  std::vector<std::string> items;
  // For "a, ,b" the items are "a" and "b"; blank ones are dropped. An empty text takes one pass
  // and gives an empty list.
  for (std::size_t start = 0; start <= text.size();) {
    // With no comma left, find returns npos; cutting it to the text's size ends the loop, where
    // npos + 1 would wrap to 0 and start over.
    std::size_t comma = std::min(text.find(',', start), text.size());
    if (auto item = text::TrimSpace(text.substr(start, comma - start)); !item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  // The list replaces what the field held, such as earlier items, instead of adding to it.
  field = std::move(items);
  return {};
}

}  // namespace korvo::config
