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
#include <string_view>

#include "config/config.hpp"
#include "db/mariadb.hpp"
#include "model/productDescription.hpp"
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
  Result<db::Database*> database() const;

  db::Database* db_;
  std::unique_ptr<TranslationClient> clientGoogle_;
  const langsService::LangService& langs_;
};

// ---- The pieces of a translation -------------------------------------------

// How a product text is held. Markup is XHTML: it is checked when saved and
// its translation is rebuilt into the source markup. Plain text is stored as
// it reads (a bare "&" is an ampersand) and its translation is text again.
enum class TextKind { markup, plain };

// The markup reduced to bare markup: start tags without attributes except
// the alt attributes of img, empty-element tags as start and end tag, no
// comments, instructions or declarations; texts and alt values escaped so
// that the result is XHTML again. ErrInvalidXHTML when the markup is not
// well-formed.
Result<std::string> cleanForPrompt(std::string_view s);

// The text between the first occurrence of start and the next occurrence of
// end after it; nothing when either is missing.
std::optional<std::string> GetStringInBetween(std::string_view str, std::string_view start, std::string_view end);

// Walks the source markup and the reply markup side by side: elements,
// attributes, comments, instructions and declarations come from the source,
// texts and the alt attributes of img from the reply. Texts and attribute
// values are written escaped, so the reply's text never becomes markup.
// Nothing when the two do not fit together or either is not well-formed.
std::optional<std::string> RebuildFromResponse(std::string_view source, std::string_view reply);

// The translation of one field: its section between the marker tags key in
// the reply's text form, which must be XHTML. A markup field's section is
// rebuilt into the source markup; a plain-text field's section must be text
// alone and comes back decoded (the source text when the section is empty).
// Nothing when the section is missing, invalid or does not fit.
std::optional<std::string> resolveResponse(std::string_view source, std::string_view response, std::string_view key,
                                           TextKind kind);

}  // namespace korvo::productDescriptionService
