/*
 * Derives one 32-byte key per secret, then seals and opens texts with them. New puts the current
 * secret's key first and the earlier ones after it; Seal uses the first alone, while Open decodes
 * the text and hands it to openWith for each key in turn until one fits. Seal and openWith must
 * agree on the layout: nonce, ciphertext, tag.
 */
#include "utils/seal/seal.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "utils/base64/base64.hpp"

namespace korvo::seal {
namespace {

using errors::Error;
using errors::Fail;

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

errors::Result<Sealer::Key> Sealer::derive(std::string_view secret, std::string_view purpose) {
  if (secret.empty()) return Fail(Error("no secret to derive a sealing key from"));
  Key key{};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t size = key.size();
  // The chain stops at the first call that fails. No salt is set, so the same secret and purpose
  // give the same key again, which lets a new Sealer open texts sealed by an earlier one.
  bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                 EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(secret), static_cast<int>(secret.size())) == 1 &&
                 EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(purpose), static_cast<int>(purpose.size())) == 1 &&
                 EVP_PKEY_derive(ctx.get(), key.data(), &size) == 1 && size == key.size();
  if (!derived) return Fail(Error("cannot derive a sealing key"));
  return key;
}

errors::Result<Sealer> Sealer::New(std::string_view secret, std::string_view purpose,
                                   std::span<const std::string> previous) {
  std::vector<Key> keys;
  auto current = derive(secret, purpose);
  if (!current) return Fail(current.error());
  // Must be pushed before the earlier keys, since Seal takes keys_.front().
  keys.push_back(*current);
  for (const std::string& earlier : previous) {
    auto key = derive(earlier, purpose);
    if (!key) return Fail(key.error());
    keys.push_back(*key);
  }
  return Sealer(std::move(keys));
}

errors::Result<std::string> Sealer::Seal(std::string_view plain) const {
  // GCM ciphertext is as long as its plaintext, so the whole buffer can be sized up front: 5 bytes
  // of text make 12 + 5 + 16 = 33 bytes, which become 44 characters in base64.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = bytes(out);
  // A nonce must not repeat under one key, or GCM loses its protection; hence a fresh one for each
  // call.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(Error("no random nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0, last = 0;
  bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys_.front().data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &written, bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + written, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, nonce + kNonceSize + plain.size()) == 1;
  if (!sealed) return Fail(Error("cannot seal"));
  return base64::EncodeURL(out);
}

std::optional<std::string> Sealer::openWith(const Key& key, std::string& raw) {
  // Needs raw to hold at least 28 bytes, or the unsigned subtraction wraps; Open checks this
  // first. Exactly 28 bytes give an empty text.
  std::size_t size = raw.size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytes(raw);
  std::string plain(size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0, last = 0;
  // The tag has to be set before the final step, which compares it; until that succeeds the
  // decrypted bytes are unverified and are not returned.
  bool opened = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, nonce + kNonceSize, static_cast<int>(size)) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, nonce + kNonceSize + size) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &last) == 1;
  if (!opened) return std::nullopt;
  return plain;
}

errors::Result<std::string> Sealer::Open(std::string_view sealed) const {
  auto raw = base64::DecodeURL(sealed);
  if (!raw || raw->size() < kNonceSize + kTagSize) return Fail(Error("not a sealed text"));
  // A failed try leaves raw as it was, so the next key can work on the same bytes.
  for (const Key& key : keys_) {
    if (auto plain = openWith(key, *raw)) return std::move(*plain);
  }
  return Fail(Error("cannot open: sealed under another key, or changed"));
}

}  // namespace korvo::seal
