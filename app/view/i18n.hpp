// The JSON form of a language, as clients receive it and as the request
// carries it. Null date-times leave their key out.
#pragma once

#include <nlohmann/json.hpp>

#include "model/i18n.hpp"

namespace korvo::model {

void to_json(nlohmann::ordered_json& j, const Language& lang);

}  // namespace korvo::model

namespace korvo::view {

using Language = model::Language;

}  // namespace korvo::view
