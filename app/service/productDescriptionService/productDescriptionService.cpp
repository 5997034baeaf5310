#include "service/productDescriptionService/productDescriptionService.hpp"

#include <string_view>
#include <utility>

#include "model/columnLimits.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/rebuild.hpp"
#include "service/productDescriptionService/revisionTrimmer.hpp"
#include "service/productDescriptionService/textFormat.hpp"
#include "service/productDescriptionService/translationClient.hpp"
#include "service/productDescriptionService/xhtmlTokenizer.hpp"
#include "utils/log/log.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::productDescriptionService {
namespace {

using errors::Error;
using errors::Fail;
using model::ProductDescription;

// ---- The checks of a save --------------------------------------------------

// The updates under their columns. Fails with ErrBadField on the first key
// that is not a savable column, then with the first value that does not fit
// its column, then with the first markup text, in the table's order, that
// is not XHTML.
Result<model::ProductTexts> checkUpdates(const std::map<std::string, std::string>& updates) {
  model::ProductTexts texts;
  for (const auto& [key, value] : updates) {
    const model::ProductTextColumn* column = model::FindProductTextColumn(key);
    if (column == nullptr || !column->savable) return Fail(responseErrors::ErrBadField);
    texts.emplace(column, value);
  }
  for (const auto& [key, value] : updates) {
    if (auto fits = model::CheckFits("ps_product_lang", key, value); !fits) return Fail(fits.error());
  }
  for (const auto& [column, value] : texts) {
    if (column->kind == TextKind::markup && !isValidXHTML(value)) return Fail(responseErrors::ErrInvalidXHTML);
  }
  return texts;
}

// ---- The request --------------------------------------------------------

// The instruction, then each field's text between its marker tags: markup
// as bare markup, plain text escaped as text, so that every section is
// XHTML. Fails with ErrInvalidXHTML when a markup field is not well-formed.
Result<std::string> buildRequest(const ProductDescription& source, std::string_view isoCode) {
  std::string request = "Translate to " + std::string(isoCode) + " without changing the html structure.\n";
  for (const model::ProductTextColumn& field : model::kProductTextColumns) {
    if (!field.translatable) continue;
    auto section = PromptSection(source.*field.member, field.marker, field.kind);
    if (!section) return Fail(section.error());
    request += "\n" + *section + "\n";
  }
  return request;
}

// Database failures, an absent handle included, as the service reports them.
Error dbError(const Error& cause) { return Error::Wrap("database error: %w", cause); }

// ---- Conditional saves ---------------------------------------------------

// Whether an If-Match header holds for a row with tag etag: "*" holds for
// any row, a list of entity tags when one is etag by strong comparison (a
// weak tag never is). Blanks and empty list elements are skipped; text that
// is not an entity tag ends the list.
bool ifMatchHolds(std::string_view header, std::string_view etag) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == ','; };
  size_t i = 0;
  auto skip = [&] {
    while (i < header.size() && blank(header[i])) ++i;
  };
  const size_t first = header.find_first_not_of(" \t"), last = header.find_last_not_of(" \t");
  if (first != std::string_view::npos && header.substr(first, last + 1 - first) == "*") return true;
  skip();
  while (i < header.size()) {
    bool weak = header.substr(i).starts_with("W/");
    if (weak) i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    if (!weak && header.substr(i, end + 1 - i) == etag) return true;
    i = end + 1;
    skip();
  }
  return false;
}

}  // namespace

// ---- The service -------------------------------------------------------------

ProductDescriptionService::ProductDescriptionService(db::Database* db, std::unique_ptr<TranslationClient> clientGoogle,
                                                     const langsService::LangService& langs, std::int64_t revisionsKeep,
                                                     metrics::Counter& saves)
    : products_(db),
      revisions_(db),
      trimmer_(revisionsKeep > 0 && db != nullptr
                   ? std::make_unique<RevisionTrimmer>(revisions_, static_cast<std::uint64_t>(revisionsKeep))
                   : nullptr),
      saves_(saves),
      clientGoogle_(std::move(clientGoogle)),
      langs_(langs) {}

ProductDescriptionService::~ProductDescriptionService() = default;

Result<std::unique_ptr<ProductDescriptionService>> ProductDescriptionService::New(
    const config::TranslateConfig& cfg, const config::ProductsConfig& products, db::Database* db,
    const langsService::LangService& langs, const Metrics& families) {
  auto client = TranslationClient::New(cfg, families);
  if (!client) return Fail(client.error());
  return std::unique_ptr<ProductDescriptionService>(
      new ProductDescriptionService(db, std::move(*client), langs, products.RevisionsKeep, families.productSaves));
}

Result<ProductDescription> ProductDescriptionService::GetProductDescription(std::uint64_t productID,
                                                                            std::uint64_t productShopID,
                                                                            std::uint64_t productLangID) const {
  auto record = products_.FindDescription({productID, productShopID, productLangID});
  if (!record) return Fail(dbError(record.error()));
  return record;
}

Result<SaveResult> ProductDescriptionService::SaveProductDescription(std::uint64_t productID,
                                                                     std::uint64_t productShopID,
                                                                     std::uint64_t productLangID,
                                                                     const std::map<std::string, std::string>& updates,
                                                                     const SaveCondition& condition) const {
  SaveOutcome outcome{};
  auto saved = save({productID, productShopID, productLangID}, updates, condition, outcome);
  saves_.Inc(metrics::Series(outcome));
  return saved;
}

Result<SaveResult> ProductDescriptionService::save(const products::ProductKey& key,
                                                   const std::map<std::string, std::string>& updates,
                                                   const SaveCondition& condition, SaveOutcome& outcome) const {
  outcome = SaveOutcome::Refused;
  auto texts = checkUpdates(updates);
  if (!texts) return Fail(texts.error());
  outcome = SaveOutcome::Failed;
  // Created outside the transaction below, so that saves creating the same
  // row at once do not deadlock on it; a conditional save needs the row.
  if (!condition.ifMatch) {
    if (auto created = products_.CreateMissingDescription(key); !created) return Fail(dbError(created.error()));
  }
  SaveResult result;
  bool revised = false;
  auto done = products_.InTransaction([&](const products::ProductsRepo& repo, db::Database& tx) -> Result<> {
    // Locked from here to the commit: the check and the write are one step.
    auto row = repo.FindDescription(key, true);
    if (!row) {
      if (condition.ifMatch && errors::Is(row.error(), db::ErrRecordNotFound)) return {};
      return Fail(row.error());
    }
    result.etag = model::ETagOf(*row);
    if (condition.ifMatch && !ifMatchHolds(*condition.ifMatch, result.etag)) return {};
    result.applied = true;
    model::ProductRevision revision;
    revision.ProductID = key.productID;
    revision.ShopID = key.shopID;
    revision.LangID = key.langID;
    revision.AccountID = condition.accountID;
    model::ProductTexts changes;
    for (const auto& [column, value] : *texts) {
      std::string& current = (*row).*column->member;
      if (current == value) continue;
      revision.Texts[std::string(column->column)] = std::exchange(current, value);
      changes[column] = value;
    }
    if (changes.empty()) return {};
    if (auto updated = repo.UpdateTexts(key, changes); !updated) return updated;
    if (auto added = products::RevisionsRepo(&tx).Add(revision); !added) return Fail(added.error());
    result.etag = model::ETagOf(*row);
    revised = true;
    return {};
  });
  if (!done) return Fail(dbError(done.error()));
  outcome = !result.applied ? SaveOutcome::PreconditionFailed : revised ? SaveOutcome::Saved : SaveOutcome::Unchanged;
  if (revised && trimmer_) trimmer_->Touch(key);
  return result;
}

Result<std::vector<model::ProductRevision>> ProductDescriptionService::ListRevisions(
    std::uint64_t productID, std::uint64_t productShopID, std::uint64_t productLangID,
    std::optional<std::uint64_t> before, std::uint64_t limit) const {
  auto listed = revisions_.List({productID, productShopID, productLangID}, before, limit);
  if (!listed) return Fail(dbError(listed.error()));
  return listed;
}

Result<model::ProductRevision> ProductDescriptionService::GetRevision(std::uint64_t id) const {
  auto found = revisions_.Find(id);
  if (found) return found;
  if (errors::Is(found.error(), db::ErrRecordNotFound)) return Fail(responseErrors::ErrRevisionNotFound);
  return Fail(dbError(found.error()));
}

Result<SaveResult> ProductDescriptionService::RestoreRevision(std::uint64_t id, const SaveCondition& condition) const {
  auto revision = GetRevision(id);
  if (!revision) return Fail(revision.error());
  return SaveProductDescription(revision->ProductID, revision->ShopID, revision->LangID, revision->Texts, condition);
}

Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(std::uint64_t productID,
                                                                                  std::uint64_t productShopID,
                                                                                  std::uint64_t productFromLangID,
                                                                                  std::uint64_t productToLangID) const {
  auto record = GetProductDescription(productID, productShopID, productFromLangID);
  if (!record) return record;
  record->LangID = productToLangID;
  auto lang = langs_.GetLanguageById(productToLangID);
  if (!lang) return Fail(lang.error());

  auto request = buildRequest(*record, lang->ISOCode);
  if (!request) return Fail(request.error());
  auto reply = clientGoogle_->Translate(*request);
  if (!reply) {
    log::Diagnostic(reply.error().Message(), log::Level::Error);
    return Fail(reply.error());
  }
  // The sections are cut from the reply's texts as the service sent them.
  const std::string response = UnescapeTextFormat(*reply);

  for (const model::ProductTextColumn& field : model::kProductTextColumns) {
    if (!field.translatable) continue;
    std::string& text = (*record).*field.member;
    auto resolved = resolveResponse(text, response, field.marker, field.kind);
    if (!resolved) return Fail(responseErrors::ErrOpenAIBadOutput);
    log::Diagnostic("resolution:  " + *resolved);
    text = std::move(*resolved);
  }
  return record;
}

}  // namespace korvo::productDescriptionService
