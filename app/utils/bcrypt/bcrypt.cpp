#include "utils/bcrypt/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <semaphore>
#include <thread>

#include "utils/blocking/blocking.hpp"

namespace korvo::bcrypt {
namespace {

using errors::Error;
using errors::Fail;

constexpr size_t kMaxPasswordBytes = 72;
constexpr size_t kHashLength = 60;

bool bcryptForm(std::string_view hash) {
  return hash.size() == kHashLength &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// At most one hash per core runs at a time: more would only share the cores
// and make every one of them slower; the others wait their turn.
std::counting_semaphore<>& cores() {
  static std::counting_semaphore<> permits(std::max(1u, std::thread::hardware_concurrency()));
  return permits;
}

// crypt_rn of password under setting (a salt or a whole hash); empty on failure.
std::string cryptWith(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  blocking::Scope burnsCPU;
  cores().acquire();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::string hash = out && out[0] != '*' ? std::string(out) : std::string();
  cores().release();
  return hash;
}

}  // namespace

Result<std::string> GenerateFromPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return Fail(Error("bcrypt: password length exceeds 72 bytes"));
  if (password.find('\0') != std::string_view::npos) return Fail(Error("bcrypt: password contains a NUL byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) {
    return Fail(Error("bcrypt: could not make a salt"));
  }
  std::string hash = cryptWith(std::string(password), salt);
  if (!bcryptForm(hash)) return Fail(Error("bcrypt: hashing failed"));
  return hash;
}

bool Matches(std::string_view hash, std::string_view password) {
  // bcrypt reads 72 bytes at most and stops at a NUL: a longer password, or
  // one with a NUL, would match on its first part alone.
  if (!bcryptForm(hash) || password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string computed = cryptWith(std::string(password), std::string(hash));
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace korvo::bcrypt
