// The binding of settings to the environment. Each section record lists its
// settings once in `fields`: the setting's own name, its binding text and the
// member that stores it. The binding text is "NAME" or "NAME,DEFAULT": NAME
// is the environment variable (the field's own name when NAME is empty),
// DEFAULT everything after the first comma. A set variable always wins over
// the default, even when its value is empty. loadStruct walks any such list,
// so a new setting is one more entry. A value that does not convert is a
// Fault; the walk goes on, so that every one of them is reported at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::config {

// A setting, or a line of .env, that cannot be used as given.
struct Fault {
  std::string variable;              // or what else is at fault (".env line 3")
  std::optional<std::string> value;  // the text given, when there is one
  std::string problem;               // the form wanted, or what is wrong
  // The line start-up logs: SERVER_PORT="44004x": wanted ...; the value of
  // a secret reads (hidden).
  std::string Message() const;
};
using Faults = std::vector<Fault>;

// Adds more at the end of to.
inline void Append(Faults& to, Faults more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Whether variable holds a secret, whose value no line may show.
bool IsSecret(std::string_view variable);

// One setting of a section record S, stored in a member of type T.
template <typename S, typename T>
struct Field {
  std::string_view name;
  std::string_view binding;
  T S::*member;
};
// Spelled out for compilers without deduction for aggregate templates.
template <typename S, typename T>
Field(std::string_view, std::string_view, T S::*) -> Field<S, T>;

// A type with a `fields` list.
template <typename T>
concept SectionRecord = requires { T::fields; };

struct EnvTag {
  std::string_view name;                         // may be empty
  std::optional<std::string_view> defaultValue;  // absent without a comma
};

// Splits a binding text at its first comma.
EnvTag parseEnvTag(std::string_view binding);

// The variable a field reads and the text it gets: the variable's value when
// it is set, else the default; empty when neither exists.
struct BoundValue {
  std::string variable;
  std::optional<std::string> text;
};
BoundValue resolveBinding(std::string_view fieldName, std::string_view binding);

// Converts text for one field of the five supported kinds; failures read
// "env VAR: reason".
errors::Result<void> setValue(std::string& field, std::string_view text, std::string_view variable);
errors::Result<void> setValue(std::int64_t& field, std::string_view text, std::string_view variable);
errors::Result<void> setValue(bool& field, std::string_view text, std::string_view variable);
errors::Result<void> setValue(std::chrono::nanoseconds& field, std::string_view text, std::string_view variable);
errors::Result<void> setValue(std::vector<std::string>& field, std::string_view text, std::string_view variable);

// The name by which an unsupported member type is reported.
template <typename T>
constexpr std::string_view kindName() {
  constexpr std::size_t bytes = sizeof(T);
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return "duration";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bytes == 1 ? "int8" : bytes == 2 ? "int16" : bytes == 4 ? "int32" : "int64";
  } else if constexpr (std::is_integral_v<T>) {
    return bytes == 1 ? "uint8" : bytes == 2 ? "uint16" : bytes == 4 ? "uint32" : "uint64";
  } else if constexpr (std::is_floating_point_v<T>) {
    return bytes == 4 ? "float32" : "float64";
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    return "map";
  } else if constexpr (requires { typename T::value_type; }) {
    return "slice";
  } else if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else {
    return "struct";
  }
}

// The form a value of a supported kind must have; empty for the kinds that
// always convert or are not supported.
template <typename T>
constexpr std::string_view wantedForm() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false (or 1, t, T, TRUE, True / 0, f, F, FALSE, False)";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return "a duration with units, such as 300ms, 90s, 15m or 1h30m (0 alone needs none)";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "a whole number: decimal digits with an optional sign, within 64 bits";
  } else {
    return "";
  }
}

// Lists of anything but text, and every other member type, are refused.
template <typename T>
errors::Result<void> setValue(std::vector<T>&, std::string_view, std::string_view variable) {
  return errors::Fail(
      errors::Error("unsupported slice type " + std::string(kindName<T>()) + " for env " + std::string(variable)));
}

template <typename T>
errors::Result<void> setValue(T&, std::string_view, std::string_view variable) {
  return errors::Fail(
      errors::Error("unsupported type " + std::string(kindName<T>()) + " for env " + std::string(variable)));
}

template <SectionRecord S>
Faults loadStruct(S& section);

// Fills one field: a nested section by the same walk, any other from its
// variable or default; left unchanged when it has neither or when its value
// does not convert.
template <typename S, typename T>
void loadField(S& section, const Field<S, T>& field, Faults& faults) {
  T& target = section.*field.member;
  if constexpr (SectionRecord<T>) {
    Append(faults, loadStruct(target));
  } else {
    BoundValue bound = resolveBinding(field.name, field.binding);
    if (!bound.text) return;
    if (auto set = setValue(target, *bound.text, bound.variable); !set) {
      constexpr std::string_view wanted = wantedForm<T>();
      faults.push_back(
          {bound.variable, *bound.text, wanted.empty() ? set.error().Message() : "wanted " + std::string(wanted)});
    }
  }
}

// Fills the fields in declaration order; a field that does not convert
// keeps its empty value and is one fault of the list returned.
template <SectionRecord S>
Faults loadStruct(S& section) {
  Faults faults;
  std::apply([&](const auto&... field) { (loadField(section, field, faults), ...); }, S::fields);
  return faults;
}

template <typename T>
std::expected<void, Faults> loadEnv([[maybe_unused]] T* dst) {
  if constexpr (SectionRecord<T>) {
    if (dst != nullptr) {
      Faults faults = loadStruct(*dst);
      if (faults.empty()) return {};
      return std::unexpected(std::move(faults));
    }
  }
  return std::unexpected(Faults{{"", std::nullopt, "dst must be pointer to struct"}});
}

}  // namespace korvo::config
