// Compact JSON Web Signatures with the HMAC algorithms (RFC 7515, 7518):
// signing a payload and checking a token's signature. The time claims and
// what the payload means are the caller's business.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::jwt {

using errors::Result;

enum class Algorithm { HS256, HS384, HS512 };

// "header.payload.signature" with the header {"alg":...,"typ":"JWT"} and the
// payload text as given (a JSON object).
std::string Sign(Algorithm alg, std::string_view payloadJSON, std::string_view key);

// The decoded payload of a token whose header names an HMAC algorithm and
// whose signature matches under key (compared in constant time). Errors: a
// malformed token (a part that is not canonical base64url, or a header or
// payload nested more than 64 levels deep), "unexpected signing method: %v" for any other algorithm,
// "signature is invalid".
Result<nlohmann::json> Verify(std::string_view token, std::string_view key);

}  // namespace korvo::jwt
