// Message keys of the envelope replies. They hold no dot, so T_ looks them
// up in component "be".
#pragma once

#include <string_view>

namespace korvo::response::ResponseMessage {

inline constexpr std::string_view MessageOk = "message_ok";
inline constexpr std::string_view MessageNok = "message_nok";

}  // namespace korvo::response::ResponseMessage
