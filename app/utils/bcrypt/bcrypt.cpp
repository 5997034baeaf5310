#include "utils/bcrypt/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "utils/blocking/blocking.hpp"

namespace korvo::bcrypt {
namespace {

using errors::Error;
using errors::Fail;

constexpr size_t kMaxPasswordBytes = 72;
constexpr size_t kHashLength = 60;

// crypt_rn of password under setting (a salt or a whole hash), on the
// password pool, whose size bounds how many hashes share the cores and which
// no outside service's call can fill; empty on failure.
Result<std::string> cryptWith(const std::string& password, const std::string& setting, metrics::Histogram* timing) {
  return blocking::Call(blocking::Bulkhead::Passwords, [&] {
    auto start = std::chrono::steady_clock::now();
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (timing) timing->Observe(std::chrono::steady_clock::now() - start);
    return out && out[0] != '*' ? std::string(out) : std::string();
  });
}

}  // namespace

bool Accepts(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

bool IsHash(std::string_view hash) {
  return hash.size() == kHashLength &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

Result<std::string> GenerateFromPassword(std::string_view password, int cost, metrics::Histogram* timing) {
  if (password.size() > kMaxPasswordBytes) return Fail(Error("bcrypt: password length exceeds 72 bytes"));
  if (password.find('\0') != std::string_view::npos) return Fail(Error("bcrypt: password contains a NUL byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) {
    return Fail(Error("bcrypt: could not make a salt"));
  }
  auto hash = cryptWith(std::string(password), salt, timing);
  if (!hash) return Fail(hash.error());
  if (!IsHash(*hash)) return Fail(Error("bcrypt: hashing failed"));
  return hash;
}

Result<bool> Verify(std::string_view hash, std::string_view password, metrics::Histogram* timing) {
  // A password bcrypt does not take whole would match on its first part alone.
  if (!IsHash(hash) || !Accepts(password)) return false;
  auto computed = cryptWith(std::string(password), std::string(hash), timing);
  if (!computed) return Fail(computed.error());
  return computed->size() == hash.size() && CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace korvo::bcrypt
