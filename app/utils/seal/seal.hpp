// Sealing data at rest: AES-256-GCM under a key derived with HKDF-SHA256
// from a secret and a purpose, so one secret gives unrelated keys for
// unrelated uses. A sealed text is URL-safe base64 of a random 12-byte
// nonce, the ciphertext and the 16-byte tag; opening checks the tag, so a
// text sealed under another key, or changed, does not open. Earlier secrets
// may be given so that texts sealed under them still open while the secret
// changes; new texts are always sealed under the current one.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.hpp"

namespace korvo::seal {

class Sealer {
 public:
  // Seals under the key of secret and opens under it or the key of any of
  // previous (earlier secrets, kept while texts sealed under them remain).
  // Fails when a secret is empty or a key cannot be derived.
  static errors::Result<Sealer> New(std::string_view secret, std::string_view purpose,
                                    std::span<const std::string> previous = {});

  errors::Result<std::string> Seal(std::string_view plain) const;
  errors::Result<std::string> Open(std::string_view sealed) const;

 private:
  using Key = std::array<unsigned char, 32>;
  explicit Sealer(std::vector<Key> keys) : keys_(std::move(keys)) {}
  static errors::Result<Key> derive(std::string_view secret, std::string_view purpose);
  // The text sealed under key, if it opens under it.
  static std::optional<std::string> openWith(const Key& key, std::string& raw);

  std::vector<Key> keys_;  // the current one first
};

}  // namespace korvo::seal
