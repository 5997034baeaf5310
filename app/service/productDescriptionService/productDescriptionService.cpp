#include "service/productDescriptionService/productDescriptionService.hpp"

#include <array>
#include <utility>

#include "model/columnLimits.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/rebuild.hpp"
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

// ---- The eight product texts -----------------------------------------------

// The eight texts that a save may change and a translation translates, in
// the order of the translation request and of its resolving. The column is
// the save's key and the column it sets; the marker tag wraps the text in
// the request and its translation in the reply. Markup texts must be XHTML
// when saved (checked in this order) and are rebuilt into their source
// markup; plain texts are stored as they read and carry no markup.
struct TextField {
  std::string_view column;
  std::string ProductDescription::*member;
  std::string_view marker;
  TextKind kind;
};
constexpr std::array<TextField, 8> kTextFields{{
    {"description", &ProductDescription::Description, "translation_of_product_description", TextKind::markup},
    {"description_short", &ProductDescription::DescriptionShort, "translation_of_product_short_description",
     TextKind::markup},
    {"meta_description", &ProductDescription::MetaDescription, "translation_of_product_meta_description",
     TextKind::plain},
    {"meta_title", &ProductDescription::MetaTitle, "translation_of_product_meta_title", TextKind::plain},
    {"name", &ProductDescription::Name, "translation_of_product_name", TextKind::plain},
    {"available_now", &ProductDescription::AvailableNow, "translation_of_product_available_now", TextKind::plain},
    {"available_later", &ProductDescription::AvailableLater, "translation_of_product_available_later",
     TextKind::plain},
    {"usage", &ProductDescription::Usage, "translation_of_product_usage", TextKind::markup},
}};

const TextField* findTextField(std::string_view column) {
  for (const TextField& f : kTextFields) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

// Fails with the first updates key outside the whitelist, then with the
// first value that does not fit its column, then with the first markup
// field that is not XHTML.
Result<> checkUpdates(const std::map<std::string, std::string>& updates) {
  for (const auto& entry : updates) {
    if (findTextField(entry.first) == nullptr) return Fail(responseErrors::ErrBadField);
  }
  for (const auto& [column, value] : updates) {
    if (auto fits = model::CheckFits("ps_product_lang", column, value); !fits) return fits;
  }
  for (const TextField& f : kTextFields) {
    if (f.kind != TextKind::markup) continue;
    auto it = updates.find(std::string(f.column));
    if (it != updates.end() && !isValidXHTML(it->second)) return Fail(responseErrors::ErrInvalidXHTML);
  }
  return {};
}

// ---- The request --------------------------------------------------------

// The instruction, then each field's text between its marker tags: markup
// as bare markup, plain text escaped as text, so that every section is
// XHTML. Fails with ErrInvalidXHTML when a markup field is not well-formed.
Result<std::string> buildRequest(const ProductDescription& source, std::string_view isoCode) {
  std::string request = "Translate to " + std::string(isoCode) + " without changing the html structure.\n";
  for (const TextField& field : kTextFields) {
    auto section = PromptSection(source.*field.member, field.marker, field.kind);
    if (!section) return Fail(section.error());
    request += "\n" + *section + "\n";
  }
  return request;
}

// Database failures, an absent handle included, as the service reports them.
Error dbError(const Error& cause) { return Error::Wrap("database error: %w", cause); }

}  // namespace

// ---- The service -------------------------------------------------------------

ProductDescriptionService::ProductDescriptionService(db::Database* db, std::unique_ptr<TranslationClient> clientGoogle,
                                                     const langsService::LangService& langs)
    : products_(db), clientGoogle_(std::move(clientGoogle)), langs_(langs) {}

ProductDescriptionService::~ProductDescriptionService() = default;

Result<std::unique_ptr<ProductDescriptionService>> ProductDescriptionService::New(
    const config::TranslateConfig& cfg, db::Database* db, const langsService::LangService& langs,
    const metrics::Families& families) {
  auto client = TranslationClient::New(cfg, families);
  if (!client) return Fail(client.error());
  return std::unique_ptr<ProductDescriptionService>(new ProductDescriptionService(db, std::move(*client), langs));
}

Result<ProductDescription> ProductDescriptionService::GetProductDescription(std::uint64_t productID,
                                                                             std::uint64_t productShopID,
                                                                             std::uint64_t productLangID) const {
  auto record = products_.FindDescription({productID, productShopID, productLangID});
  if (!record) return Fail(dbError(record.error()));
  return record;
}

Result<> ProductDescriptionService::SaveProductDescription(std::uint64_t productID, std::uint64_t productShopID,
                                                           std::uint64_t productLangID,
                                                           const std::map<std::string, std::string>& updates) const {
  if (auto checked = checkUpdates(updates); !checked) return checked;
  const products::ProductKey key{productID, productShopID, productLangID};
  if (auto created = products_.CreateMissingDescription(key); !created) return Fail(dbError(created.error()));
  if (auto updated = products_.UpdateTexts(key, updates); !updated) return Fail(dbError(updated.error()));
  return {};
}

Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(
    std::uint64_t productID, std::uint64_t productShopID, std::uint64_t productFromLangID,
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

  for (const TextField& field : kTextFields) {
    std::string& text = (*record).*field.member;
    auto resolved = resolveResponse(text, response, field.marker, field.kind);
    if (!resolved) return Fail(responseErrors::ErrOpenAIBadOutput);
    log::Diagnostic("resolution:  " + *resolved);
    text = std::move(*resolved);
  }
  return record;
}

}  // namespace korvo::productDescriptionService
