// The product description service: reads and saves the shop's product texts
// (ps_product_lang) and machine-translates them while keeping their markup.
//
// One instance is made at set-up and shared by every request; nothing in it
// changes afterwards. Database failures come back as "database error: %w"
// around the underlying error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "model/productDescription.hpp"
#include "products/products.hpp"
#include "service/langsService/service.hpp"
#include "utils/metrics/korvo.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::productDescriptionService {

using errors::Result;

class TranslationClient;

class ProductDescriptionService {
 public:
  // Builds the translation client from cfg (its calls counted in families)
  // over db, which may be absent; langs gives a translation's target
  // language. Fails when the client cannot be built; start-up then ends the
  // process.
  static Result<std::unique_ptr<ProductDescriptionService>> New(const config::TranslateConfig& cfg, db::Database* db,
                                                                const langsService::LangService& langs,
                                                                const metrics::Families& families);
  ~ProductDescriptionService();

  // The row, or a database error (a missing row included).
  Result<model::ProductDescription> GetProductDescription(std::uint64_t productID, std::uint64_t productShopID,
                                                          std::uint64_t productLangID) const;

  // Sets the given columns. Keys outside the updatable set fail with
  // ErrBadField, values longer than their column or not UTF-8 with
  // ErrValueDoesNotFit naming the field, and markup fields that are not
  // XHTML with ErrInvalidXHTML, all before anything is written. A missing
  // row is created with empty texts first, even when updates is empty, and
  // also when other saves create it at the same time.
  Result<> SaveProductDescription(std::uint64_t productID, std::uint64_t productShopID, std::uint64_t productLangID,
                                  const std::map<std::string, std::string>& updates) const;

  // The source row with its eight translatable fields translated into the
  // target language in one request, and LangID set to the target. The
  // reply's text form is unescaped first, so each text comes back with the
  // characters the service sent. Markup fields are rebuilt into their
  // source markup, their texts escaped; plain-text fields stay plain text.
  // Nothing is stored. A markup field that is not XHTML fails with
  // ErrInvalidXHTML before anything is sent; a reply that does not fit the source fails with ErrOpenAIBadOutput;
  // the translation service's own error comes back unchanged.
  Result<model::ProductDescription> TranslateProductDescription(std::uint64_t productID,
                                                                std::uint64_t productShopID,
                                                                std::uint64_t productFromLangID,
                                                                std::uint64_t productToLangID) const;

 private:
  ProductDescriptionService(db::Database* db, std::unique_ptr<TranslationClient> clientGoogle,
                            const langsService::LangService& langs);

  products::ProductsRepo products_;
  std::unique_ptr<TranslationClient> clientGoogle_;
  const langsService::LangService& langs_;
};

}  // namespace korvo::productDescriptionService
