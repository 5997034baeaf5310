// The text form of a Protocol Buffers message, as the translation code reads
// the reply of the translation service.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace korvo::productDescriptionService {

// The message in the text format on one line: each set field as its name, a
// colon and its value, nested messages in braces, fields separated by a space.
// Inside a quoted string value: \" \\ \n \r \t; other bytes below 0x20, 0x7F
// and bytes outside valid UTF-8 as \xHH; U+0080..U+009F as \uHHHH (lower-case
// hex); every other character, the apostrophe included, as itself.
std::string RenderTextFormat(const google::protobuf::Message& message);

// The text form with the escapes above undone: each escape becomes the bytes
// it stands for, so a string value reads as it was sent. Anything else,
// the quotes around values included, stays as it is.
std::string UnescapeTextFormat(std::string_view s);

}  // namespace korvo::productDescriptionService
