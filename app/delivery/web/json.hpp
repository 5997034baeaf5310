// JSON text as the API sends it: nlohmann's dump with invalid UTF-8 replaced
// by U+FFFD, and "<", ">", "&", U+2028 and U+2029 written as \u escapes so a
// reply can never be read as markup or break a script context.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvo::web {

std::string EncodeJSON(const nlohmann::ordered_json& value);

}  // namespace korvo::web
