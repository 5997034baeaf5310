/*
 * Builds and runs the statements on the product texts. The column lists come from the model's
 * table, and a row is read back by position in that same order, so SQL and record stay in step
 * when the table changes. A save would typically run inside InTransaction, whose body gets a
 * repository bound to the transaction's handle.
 */
#include "products/products.hpp"

#include <string_view>
#include <vector>

#include "db/handle.hpp"

namespace korvo::products {
namespace {

using errors::Fail;
using model::ProductDescription;

// The placeholders stand in the order in which rowKey lists its values; change both together.
constexpr std::string_view kCondition = "id_product = ? AND id_shop = ? AND id_lang = ?";

// The backticks are needed for names such as usage, which is a reserved word in SQL.
std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

// "`id_product`, `id_shop`, `id_lang`, `description`, ..., `usage`"
std::string columnList() {
  // The identifiers take positions 0 to 2, so the texts start at 3, as recordFrom expects.
  std::string out = "`id_product`, `id_shop`, `id_lang`";
  for (const auto& text : model::kProductTextColumns) out += ", " + quoted(text.column);
  return out;
}

const std::string& selectRow() {
  static const std::string sql = "SELECT " + columnList() + " FROM ps_product_lang WHERE " + std::string(kCondition) +
                                 " ORDER BY `id_product` LIMIT 1";
  return sql;
}

// The row lock lasts until the transaction ends, so it is of use only inside one.
const std::string& selectLocked() {
  static const std::string sql = selectRow() + " FOR UPDATE";
  return sql;
}

const std::string& selectExists() {
  static const std::string sql =
      "SELECT 1 FROM ps_product_lang WHERE " + std::string(kCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

// The three identifiers bound, the empty text in every other column. A row
// that a concurrent save inserted first is left as it is.
const std::string& insertEmptyRow() {
  // Three placeholders and twelve empty literals match the fifteen names of columnList. On a
  // duplicate key, id_product is set to itself, so losing the race is a success that changes
  // nothing.
  static const std::string sql = [] {
    std::string values = "?, ?, ?";
    for (size_t i = 0; i < model::kProductTextColumns.size(); ++i) values += ", ''";
    return "INSERT INTO ps_product_lang (" + columnList() + ") VALUES (" + values +
           ") ON DUPLICATE KEY UPDATE `id_product` = `id_product`";
  }();
  return sql;
}

std::vector<db::Param> rowKey(const ProductKey& key) { return {key.productID, key.shopID, key.langID}; }

ProductDescription recordFrom(const db::Row& row) {
  ProductDescription p;
  p.ProductID = row.Uint(0);
  p.ShopID = row.Uint(1);
  p.LangID = row.Uint(2);
  for (size_t i = 0; i < model::kProductTextColumns.size(); ++i) {
    p.*model::kProductTextColumns[i].member = row.Text(3 + i);
  }
  return p;
}

}  // namespace

ProductsRepo::ProductsRepo(db::Database* db) : db_(db) {}

Result<ProductDescription> ProductsRepo::FindDescription(const ProductKey& key, bool lock) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  auto row = (*db)->First(lock ? selectLocked() : selectRow(), rowKey(key));
  if (!row) return Fail(row.error());
  return recordFrom(*row);
}

// The existence check comes first, so a row already there costs one read and no write.
Result<> ProductsRepo::CreateMissingDescription(const ProductKey& key) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  auto found = (*db)->Query(selectExists(), rowKey(key));
  if (!found) return Fail(found.error());
  if (!found->empty()) return {};
  if (auto inserted = (*db)->Exec(insertEmptyRow(), rowKey(key)); !inserted) return Fail(inserted.error());
  return {};
}

Result<> ProductsRepo::UpdateTexts(const ProductKey& key, const model::ProductTexts& texts) const {
  // Without a column the SET clause would be empty and the SQL invalid. This returns before the
  // handle is checked, so it succeeds even without a database.
  if (texts.empty()) return {};
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  std::string sql = "UPDATE ps_product_lang SET ";
  std::vector<db::Param> params;
  for (const auto& [column, value] : texts) {
    // params is empty only before the first column, so it tells whether a comma is due. Texts for
    // meta_title and name give "SET `meta_title` = ?, `name` = ?".
    if (!params.empty()) sql += ", ";
    sql += quoted(column->column) + " = ?";
    params.emplace_back(value);
  }
  sql += " WHERE " + std::string(kCondition);
  // The identifiers go last because the WHERE placeholders follow those of SET.
  for (db::Param& id : rowKey(key)) params.push_back(std::move(id));
  if (auto done = (*db)->Exec(sql, params); !done) return Fail(done.error());
  return {};
}

Result<> ProductsRepo::InTransaction(const std::function<Result<>(const ProductsRepo&, db::Database&)>& body) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  // The repository given to body points at tx, so neither may be kept after body returns.
  return (*db)->InTransaction([&](db::Database& tx) { return body(ProductsRepo(&tx), tx); });
}

}  // namespace korvo::products
