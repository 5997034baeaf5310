// The revision repository: korvo_product_revisions, the earlier versions of
// the shop's product texts that saves through this system replaced. A row
// holds the fields one save changed with their earlier values (a JSON
// object), their names, the account and the UTC time of the save. The index
// on product, shop, language and id serves the listing and the trimming of
// one text, however many rows the table holds. Without a database handle
// every operation fails with db::ErrNoDatabase.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "db/mariadb.hpp"
#include "model/productRevision.hpp"
#include "products/products.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::products {

class RevisionsRepo {
 public:
  // db may be null, or a transaction's handle (db::Database::InTransaction).
  explicit RevisionsRepo(db::Database* db);

  // Creates the table, or brings an older one up to date (db::MigrateTable).
  Result<> Migrate() const;
  // Stores revision (its id and time are set here); its id.
  Result<std::uint64_t> Add(const model::ProductRevision& revision) const;
  // The text's revisions newest first, at most limit of them, those with
  // an id below before only when before is given; their texts carry the
  // field names with empty values.
  Result<std::vector<model::ProductRevision>> List(const ProductKey& key, std::optional<std::uint64_t> before,
                                                   std::uint64_t limit) const;
  // The revision with its texts, or db::ErrRecordNotFound.
  Result<model::ProductRevision> Find(std::uint64_t id) const;
  // Deletes the text's revisions beyond its newest keep (above 0).
  Result<> Trim(const ProductKey& key, std::uint64_t keep) const;

 private:
  db::Database* db_;
};

}  // namespace korvo::products
