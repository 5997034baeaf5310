/*
 * Stores earlier versions of product texts and reads them back. Add writes each revision twice
 * over: its field names as a comma-separated list and its values as a JSON object. List reads only
 * the names, while Find also parses the values. Trim deletes the oldest revisions of one text. Ids
 * serve as the order of age throughout, both for paging and for trimming.
 */
#include "products/revisions.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/handle.hpp"
#include "db/migrate.hpp"

namespace korvo::products {
namespace {

using errors::Fail;
using model::ProductRevision;

constexpr std::string_view kTable = "korvo_product_revisions";

// The names of all twelve product text columns joined by commas take 162 characters, which fits
// the 255 of fields.
constexpr std::array<db::Column, 7> kColumns{{
    {"id_product", "BIGINT UNSIGNED NOT NULL"},
    {"id_shop", "BIGINT UNSIGNED NOT NULL"},
    {"id_lang", "BIGINT UNSIGNED NOT NULL"},
    {"account_id", "BIGINT UNSIGNED NULL DEFAULT NULL"},
    {"saved_at", "DATETIME(3) NOT NULL"},
    {"fields", "VARCHAR(255) NOT NULL"},
    {"texts", "LONGTEXT NOT NULL"},
}};
// With the three identifiers fixed, the index yields ids in order, which is how List and Trim read
// them.
constexpr std::array<db::Index, 1> kIndexes{{{"id_product, id_shop, id_lang, id", false, "text"}}};

// summaryFrom reads these by position, and Find appends texts as position 7; a new column here
// shifts both.
constexpr std::string_view kSummary = "id, id_product, id_shop, id_lang, account_id, saved_at, fields";
constexpr std::string_view kOfText = "id_product = ? AND id_shop = ? AND id_lang = ?";

std::vector<db::Param> textKey(const ProductKey& key) { return {key.productID, key.shopID, key.langID}; }

// The row's summary columns, in kSummary's order.
ProductRevision summaryFrom(const db::Row& row) {
  ProductRevision r;
  r.ID = row.Uint(0);
  r.ProductID = row.Uint(1);
  r.ShopID = row.Uint(2);
  r.LangID = row.Uint(3);
  // A NULL account must stay absent, not become account 0.
  if (!row.Null(4)) r.AccountID = row.Uint(4);
  r.SavedAt = row.UtcAt(5).value_or(std::chrono::system_clock::time_point{});
  std::string_view fields = row.Text(6);
  // Takes one name per round: "name,usage" gives "name", then "usage". The last name has no comma,
  // so substr up to npos takes the rest and the loop ends.
  while (!fields.empty()) {
    size_t comma = fields.find(',');
    r.Texts.emplace(std::string(fields.substr(0, comma)), "");
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
  }
  return r;
}

}  // namespace

RevisionsRepo::RevisionsRepo(db::Database* db) : db_(db) {}

Result<> RevisionsRepo::Migrate() const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  return db::MigrateTable(**db, kTable, kColumns, kIndexes);
}

// Ignores the ID and SavedAt of the given revision: the database assigns the id, which is
// returned, and the time is taken now.
Result<std::uint64_t> RevisionsRepo::Add(const ProductRevision& revision) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  std::string fields;
  nlohmann::json texts = nlohmann::json::object();
  for (const auto& [field, value] : revision.Texts) {
    // A field name must not contain a comma, since summaryFrom splits the list there.
    fields += (fields.empty() ? "" : ",") + field;
    texts[field] = value;
  }
  db::Param account = revision.AccountID ? db::Param(*revision.AccountID) : db::Param(nullptr);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw from dump instead.
  auto added = (*db)->Exec(
      "INSERT INTO korvo_product_revisions (id_product, id_shop, id_lang, account_id, saved_at, fields, texts) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {revision.ProductID, revision.ShopID, revision.LangID, account, db::Utc{std::chrono::system_clock::now()}, fields,
       texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (!added) return Fail(added.error());
  return added->lastInsertId;
}

// before is exclusive, so the last id of one page asks for the next. With ids 9, 7 and 4 and a
// limit of 2, the first page is 9 and 7, and before = 7 gives 4.
Result<std::vector<ProductRevision>> RevisionsRepo::List(const ProductKey& key, std::optional<std::uint64_t> before,
                                                         std::uint64_t limit) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  static const std::string sql = "SELECT " + std::string(kSummary) + " FROM korvo_product_revisions WHERE " +
                                 std::string(kOfText) + " AND id < ? ORDER BY id DESC LIMIT ?";
  std::vector<db::Param> params = textKey(key);
  // Without before, the largest 64-bit value stands in, so one statement serves the first page and
  // later ones.
  params.emplace_back(before.value_or(UINT64_MAX));
  params.emplace_back(limit);
  auto rows = (*db)->Query(sql, params);
  if (!rows) return Fail(rows.error());
  std::vector<ProductRevision> out;
  for (const db::Row& row : *rows) out.push_back(summaryFrom(row));
  return out;
}

Result<ProductRevision> RevisionsRepo::Find(std::uint64_t id) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  static const std::string sql =
      "SELECT " + std::string(kSummary) + ", texts FROM korvo_product_revisions WHERE id = ?";
  auto row = (*db)->First(sql, {id});
  if (!row) return Fail(row.error());
  ProductRevision r = summaryFrom(*row);
  // Parsing reports bad JSON as a discarded value and does not throw. The revision is then
  // returned with its field names and empty values.
  auto texts = nlohmann::json::parse(row->Text(7), nullptr, false);
  if (!texts.is_object()) return r;
  for (const auto& [field, value] : texts.items()) {
    // A value that is not a string is skipped, so a field named in the summary keeps its empty
    // text.
    if (value.is_string()) r.Texts[field] = value.get<std::string>();
  }
  return r;
}

// With keep = 3 and ids 9, 7, 4 and 2, the offset is 2, the oldest kept id is 4, and only 2 is
// deleted.
Result<> RevisionsRepo::Trim(const ProductKey& key, std::uint64_t keep) const {
  auto db = db::Handle(db_);
  if (!db) return Fail(db.error());
  // The id of the oldest revision kept, then everything older goes; both
  // walk the text's part of the index only.
  static const std::string oldestKept =
      "SELECT id FROM korvo_product_revisions WHERE " + std::string(kOfText) + " ORDER BY id DESC LIMIT 1 OFFSET ?";
  std::vector<db::Param> params = textKey(key);
  params.emplace_back(keep - 1);
  auto kept = (*db)->Query(oldestKept, params);
  if (!kept) return Fail(kept.error());
  // No row at that offset means fewer than keep revisions exist, so there is nothing to delete.
  if (kept->empty()) return {};
  // The text's identifiers are repeated here because ids are shared by all texts; the id bound
  // alone would delete revisions of other products.
  static const std::string drop = "DELETE FROM korvo_product_revisions WHERE " + std::string(kOfText) + " AND id < ?";
  std::vector<db::Param> dropParams = textKey(key);
  dropParams.emplace_back((*kept)[0].Uint(0));
  if (auto done = (*db)->Exec(drop, dropParams); !done) return Fail(done.error());
  return {};
}

}  // namespace korvo::products
