/*
 * Builds three-part HMAC tokens and checks them, using OpenSSL for the digest. Signing and
 * checking share one algorithm table and one MAC routine, and both compute the MAC over the
 * encoded "header.payload" text, never over decoded JSON. A check runs in a fixed order: split,
 * decode both JSON parts, pick the algorithm the header names, then compare signatures. The
 * payload is handed out only after that last step succeeds. No state is kept between calls.
 */
#include "utils/jwt/jwt.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "utils/base64/base64.hpp"

namespace korvo::jwt {
namespace {

using errors::Error;
using errors::Fail;

struct Method {
  std::string_view name;
  const EVP_MD* (*digest)();
};

// HS256 leaves the switch by break, so the final return serves it and any value outside the enum.
// A new algorithm needs a case here and an entry in the list in methodNamed; without the case it
// would sign as HS256.
Method methodOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS384: return {"HS384", EVP_sha384};
    case Algorithm::HS512: return {"HS512", EVP_sha512};
    case Algorithm::HS256: break;
  }
  return {"HS256", EVP_sha256};
}

// The match is exact and case-sensitive: "HS384" is found, while "hs384", "none" and an empty name
// give nothing.
std::optional<Method> methodNamed(std::string_view name) {
  for (Algorithm alg : {Algorithm::HS256, Algorithm::HS384, Algorithm::HS512}) {
    if (methodOf(alg).name == name) return methodOf(alg);
  }
  return std::nullopt;
}

// Returns raw digest bytes, not text: 32 for HS256, 48 for HS384, 64 for HS512. Sign encodes them
// afterwards, and Verify compares them as they are.
std::string mac(const Method& method, std::string_view signingInput, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(method.digest(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Objects and arrays nested deeper than this make no token: the JSON value
// is copied and destroyed recursively, so depth would cost stack.
constexpr int kMaxDepth = 64;

// Whether the brackets of a JSON text, outside its strings, nest at most
// kMaxDepth deep; counted in one pass without recursion.
bool shallow(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (inString) {
      if (ch == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      // The 64th open bracket still passes and the 65th fails.
      if (++depth > kMaxDepth) return false;
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  // Unbalanced or otherwise malformed text can get this far; the parse in objectPart turns it
  // down.
  return true;
}

// A base64url part holding a JSON object.
std::optional<nlohmann::json> objectPart(std::string_view part) {
  auto text = base64::DecodeURL(part);
  if (!text || !shallow(*text)) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value, which is not an object, so it
  // leaves by the same exit as an array or a number.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string Sign(Algorithm alg, std::string_view payloadJSON, std::string_view key) {
  Method method = methodOf(alg);
  // Doubled braces are fmt's escape for single ones. The payload is not examined here: a text that
  // is no JSON object still gets signed, but Verify refuses the result.
  std::string input = base64::EncodeURL(fmt::format(R"({{"alg":"{}","typ":"JWT"}})", method.name)) + "." +
                      base64::EncodeURL(payloadJSON);
  std::string signature = base64::EncodeURL(mac(method, input, key));
  return input + "." + signature;
}

Result<nlohmann::json> Verify(std::string_view token, std::string_view key) {
  auto first = token.find('.');
  // Without a first dot, npos is passed on, because npos + 1 would wrap to 0 and restart the
  // search. "a.b.c" gives 1 and 3; "a.b" and "a.b.c.d" are refused below.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Error("token contains an invalid number of segments"));
  }
  auto header = objectPart(token.substr(0, first));
  if (!header) return Fail(Error("token is malformed: could not decode the header"));
  auto payload = objectPart(token.substr(first + 1, second - first - 1));
  if (!payload) return Fail(Error("token is malformed: could not decode the claims"));

  auto alg = header->find("alg");
  std::string algName;
  // A value that is not a string is dumped so the error can show it: 5 gives "5". A missing "alg"
  // leaves the name empty, which matches no method.
  if (alg != header->end()) algName = alg->is_string() ? alg->get<std::string>() : alg->dump();
  auto method = methodNamed(algName);
  if (!method) return Fail(Error("unexpected signing method: " + algName));

  auto signature = base64::DecodeURL(token.substr(second + 1));
  // Uses the token's own characters up to the second dot, so key order and spacing in the sender's
  // JSON do not matter.
  std::string expected = mac(*method, token.substr(0, second), key);
  // The sizes must be compared first, since CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Fail(Error("signature is invalid"));
  }
  return *payload;
}

}  // namespace korvo::jwt
