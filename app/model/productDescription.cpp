/*
 * Writes a product record as JSON, finds a text column by name and computes the record's entity
 * tag. All three walk kProductTextColumns, so a change to that table reaches each of them.
 */
#include "model/productDescription.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace korvo::model {

void to_json(nlohmann::ordered_json& j, const ProductDescription& p) {
  j = nlohmann::ordered_json::object();
  j["product_id"] = p.ProductID;
  j["shop_id"] = p.ShopID;
  j["lang_id"] = p.LangID;
  for (const ProductTextColumn& text : kProductTextColumns) j[std::string(text.column)] = p.*text.member;
}

// Returns the address of the table's own entry, which is what ProductTexts uses as its key.
const ProductTextColumn* FindProductTextColumn(std::string_view column) {
  for (const ProductTextColumn& text : kProductTextColumns) {
    if (text.column == column) return &text;
  }
  return nullptr;
}

std::string ETagOf(const ProductDescription& p) {
  // Each text is preceded by its length, so moving bytes from one text to
  // the next changes the digest.
  std::string input;
  for (const ProductTextColumn& column : kProductTextColumns) {
    const std::string& text = p.*column.member;
    // "ab" then "c" feeds "2:ab1:c", while "a" then "bc" feeds "1:a2:bc".
    input += std::to_string(text.size()) + ":" + text;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::string tag = "\"";
  // Only the first 16 of SHA-256's 32 bytes are used: 32 hex digits, 34 characters with the
  // quotes.
  for (unsigned int i = 0; i < 16 && i < size; ++i) tag += fmt::format("{:02x}", digest[i]);
  return tag + "\"";
}

}  // namespace korvo::model
