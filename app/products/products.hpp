// The product repository: every statement on the shop's table
// ps_product_lang, one row per product, shop and language. This system reads
// rows, inserts missing ones and updates text columns; it deletes none. Every
// statement names the table itself and binds every value; the only column
// names written into a statement are those of the model's table of text
// columns. Database errors come back unchanged; without a database handle every
// operation fails with db::ErrNoDatabase.
#pragma once

#include <cstdint>
#include <functional>

#include "db/mariadb.hpp"
#include "model/productDescription.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::products {

using errors::Result;

// The three identifiers that together name a row.
struct ProductKey {
  std::uint64_t productID = 0;
  std::uint64_t shopID = 0;
  std::uint64_t langID = 0;
};

class ProductsRepo {
 public:
  // db may be null when the database could not be reached at start-up.
  explicit ProductsRepo(db::Database* db);

  // The row (the first by id_product), or db::ErrRecordNotFound. Inside a
  // transaction, lock holds the row against other writers until its end.
  Result<model::ProductDescription> FindDescription(const ProductKey& key, bool lock = false) const;
  // Inserts the row with the empty text in every column unless it exists; a
  // row that a concurrent call inserted first is left as it is.
  Result<> CreateMissingDescription(const ProductKey& key) const;
  // One UPDATE that sets every given column to its value, stored unchanged;
  // nothing when texts is empty. Which columns a client may set is the
  // caller's to check.
  Result<> UpdateTexts(const ProductKey& key, const model::ProductTexts& texts) const;
  // Runs body with a repository and a handle of one transaction, which
  // commits when body succeeds (see db::Database::InTransaction).
  Result<> InTransaction(const std::function<Result<>(const ProductsRepo&, db::Database&)>& body) const;

 private:
  db::Database* db_;
};

}  // namespace korvo::products
