// The binding of settings to the environment. Each section record lists its
// settings once in `fields`: the setting's own name, its binding text and the
// member that stores it. The binding text is "NAME" or "NAME,DEFAULT": NAME
// is the environment variable (the field's own name when NAME is empty),
// DEFAULT everything after the first comma. A set variable always wins over
// the default, even when its value is empty. loadStruct walks any such list,
// so a new setting is one more entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::config {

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
  std::string_view name;                        // may be empty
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
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    return "map";
  } else if constexpr (requires { typename T::value_type; }) {
    return "slice";
  } else if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else {
    return "struct";
  }
}

// Lists of anything but text, and every other member type, are refused.
template <typename T>
errors::Result<void> setValue(std::vector<T>&, std::string_view, std::string_view variable) {
  return errors::Fail(errors::Error("unsupported slice type " + std::string(kindName<T>()) + " for env " +
                                    std::string(variable)));
}

template <typename T>
errors::Result<void> setValue(T&, std::string_view, std::string_view variable) {
  return errors::Fail(
      errors::Error("unsupported type " + std::string(kindName<T>()) + " for env " + std::string(variable)));
}

template <SectionRecord S>
errors::Result<void> loadStruct(S& section);

// Fills one field: a nested section by the same walk, any other from its
// variable or default; left unchanged when it has neither.
template <typename S, typename T>
errors::Result<void> loadField(S& section, const Field<S, T>& field) {
  T& target = section.*field.member;
  if constexpr (SectionRecord<T>) {
    return loadStruct(target);
  } else {
    BoundValue bound = resolveBinding(field.name, field.binding);
    if (!bound.text) return {};
    return setValue(target, *bound.text, bound.variable);
  }
}

// Fills the fields in declaration order, stopping at the first error: the
// failing field and those after it keep their empty values.
template <SectionRecord S>
errors::Result<void> loadStruct(S& section) {
  errors::Result<void> result;
  std::apply([&](const auto&... field) { (void)((result = loadField(section, field)) && ...); }, S::fields);
  return result;
}

template <typename T>
errors::Result<void> loadEnv([[maybe_unused]] T* dst) {
  if constexpr (SectionRecord<T>) {
    if (dst != nullptr) return loadStruct(*dst);
  }
  return errors::Fail(errors::Error("dst must be pointer to struct"));
}

}  // namespace korvo::config
