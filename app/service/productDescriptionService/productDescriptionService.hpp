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
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "model/productDescription.hpp"
#include "model/productRevision.hpp"
#include "products/products.hpp"
#include "products/revisions.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/metrics.hpp"
#include "utils/errors/errors.hpp"

namespace korvo::productDescriptionService {

using errors::Result;

class TranslationClient;
class RevisionTrimmer;

// The conditions of a save: the If-Match header when the client sent one
// ("*" or entity tags, compared strongly), and the account that saves.
struct SaveCondition {
  std::optional<std::string> ifMatch;
  std::optional<std::uint64_t> accountID;
};

// What a save did: applied is false when its If-Match did not hold and
// nothing was written; etag is the row's tag after the save (before it when
// refused), empty when there is no row.
struct SaveResult {
  bool applied = false;
  std::string etag;
};

class ProductDescriptionService {
 public:
  // Builds the translation client from cfg (its calls counted in families)
  // over db, which may be absent; langs gives a translation's target
  // language. Fails when the client cannot be built; start-up then ends the
  // process.
  // Revisions beyond products.RevisionsKeep per text are deleted by a
  // thread of the service's own after each save that adds one.
  static Result<std::unique_ptr<ProductDescriptionService>> New(const config::TranslateConfig& cfg,
                                                                const config::ProductsConfig& products,
                                                                db::Database* db,
                                                                const langsService::LangService& langs,
                                                                const Metrics& families);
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
  //
  // With condition.ifMatch, a missing row is not created and the save
  // writes only when the row's tag matches (any row for "*"); the row is
  // locked from that check to the write, so of saves against the same tag
  // exactly one writes. Every save that changes a text stores, in the same
  // transaction, a revision with the changed fields' earlier values and
  // condition.accountID. Each save is counted by its outcome.
  Result<SaveResult> SaveProductDescription(std::uint64_t productID, std::uint64_t productShopID,
                                            std::uint64_t productLangID,
                                            const std::map<std::string, std::string>& updates,
                                            const SaveCondition& condition = {}) const;

  // The text's revisions newest first (see products::RevisionsRepo::List).
  Result<std::vector<model::ProductRevision>> ListRevisions(std::uint64_t productID, std::uint64_t productShopID,
                                                            std::uint64_t productLangID,
                                                            std::optional<std::uint64_t> before,
                                                            std::uint64_t limit) const;
  // One revision with its texts; ErrRevisionNotFound when none has the id.
  Result<model::ProductRevision> GetRevision(std::uint64_t id) const;
  // Saves the revision's texts back onto its row, as SaveProductDescription
  // does with condition (a revision of its own included).
  Result<SaveResult> RestoreRevision(std::uint64_t id, const SaveCondition& condition) const;

  // The source row with its eight translatable fields translated into the
  // target language in one request, and LangID set to the target. The
  // reply's text form is unescaped first, so each text comes back with the
  // characters the service sent. Markup fields are rebuilt into their
  // source markup, their texts escaped; plain-text fields stay plain text.
  // Nothing is stored. A markup field that is not XHTML fails with
  // ErrInvalidXHTML before anything is sent; a reply that does not fit the source fails with ErrOpenAIBadOutput;
  // the translation service's own error comes back unchanged.
  Result<model::ProductDescription> TranslateProductDescription(std::uint64_t productID, std::uint64_t productShopID,
                                                                std::uint64_t productFromLangID,
                                                                std::uint64_t productToLangID) const;

 private:
  ProductDescriptionService(db::Database* db, std::unique_ptr<TranslationClient> clientGoogle,
                            const langsService::LangService& langs, std::int64_t revisionsKeep,
                            metrics::Counter& saves);

  // The checked save, its outcome not yet counted.
  Result<SaveResult> save(const products::ProductKey& key, const std::map<std::string, std::string>& updates,
                          const SaveCondition& condition, SaveOutcome& outcome) const;

  products::ProductsRepo products_;
  products::RevisionsRepo revisions_;
  std::unique_ptr<RevisionTrimmer> trimmer_;  // absent when every revision is kept
  metrics::Counter& saves_;
  std::unique_ptr<TranslationClient> clientGoogle_;
  const langsService::LangService& langs_;
};

}  // namespace korvo::productDescriptionService
