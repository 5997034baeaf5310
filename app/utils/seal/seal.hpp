// Sealing data at rest: AES-256-GCM under a key derived with HKDF-SHA256
// from a secret and a purpose, so one secret gives unrelated keys for
// unrelated uses. A sealed text is URL-safe base64 of a random 12-byte
// nonce, the ciphertext and the 16-byte tag; opening checks the tag, so a
// text sealed under another key, or changed, does not open.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::seal {

class Sealer {
 public:
  // Fails when the secret is empty or the key cannot be derived.
  static errors::Result<Sealer> New(std::string_view secret, std::string_view purpose);

  errors::Result<std::string> Seal(std::string_view plain) const;
  errors::Result<std::string> Open(std::string_view sealed) const;

 private:
  explicit Sealer(const std::array<unsigned char, 32>& key) : key_(key) {}
  std::array<unsigned char, 32> key_;
};

}  // namespace korvo::seal
