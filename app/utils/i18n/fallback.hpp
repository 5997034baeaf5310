// The server's own messages in English, built in: what T_ answers while the
// store holds no text for a key in any language (the translations have not
// loaded yet, the database being out of reach), so that a client never gets
// a bare message key. The texts are the English ones db/seed.sql stores.
#pragma once

#include <optional>
#include <string_view>

namespace korvo::i18n {

// The English text of key ("message_ok", "error.err_invalid_body"), or
// nothing for a key the server does not send.
std::optional<std::string_view> EnglishFallback(std::string_view key);

}  // namespace korvo::i18n
