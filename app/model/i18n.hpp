// Records of the localization tables: korvo_language, korvo_scopes,
// korvo_components and korvo_translations. The service only reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::model {

using Time = std::chrono::system_clock::time_point;

struct Language {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> DeletedAt;  // soft-delete mark; such rows are never read
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  bool Active = true;
  std::string Flag;

  static constexpr std::string_view TableName() { return "korvo_language"; }
};

struct Scope {
  std::uint64_t ID = 0;
  std::string Name;
  static constexpr std::string_view TableName() { return "korvo_scopes"; }
};

struct Component {
  std::uint64_t ID = 0;
  std::string Name;
  static constexpr std::string_view TableName() { return "korvo_components"; }
};

struct Translation {
  std::uint64_t LangID = 0;
  std::uint64_t ScopeID = 0;
  std::uint64_t ComponentID = 0;
  std::string Key;
  std::optional<std::string> Data;  // NULL reads as the empty text
  Language Lang;                    // associations, filled by GetAllTranslations
  model::Scope Scope;
  model::Component Component;

  static constexpr std::string_view TableName() { return "korvo_translations"; }
};

}  // namespace korvo::model
