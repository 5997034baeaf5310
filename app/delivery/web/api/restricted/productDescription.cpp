#include "delivery/web/api/restricted/productDescription.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "delivery/web/bind.hpp"
#include "delivery/web/request.hpp"
#include "model/productDescription.hpp"
#include "model/productRevision.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::api {
namespace {

using namespace responseErrors;
using productDescriptionService::ProductDescriptionService;
using web::http::status;

template <std::size_t N>
using Names = std::array<std::string_view, N>;
template <std::size_t N>
using IDs = std::array<std::uint64_t, N>;

// The query parameters of the routes, in the order they are read.
constexpr Names<3> kRowParams{"productID", "productShopID", "productLangID"};
constexpr Names<4> kTranslateParams{"productID", "productShopID", "productFromLangID", "productToLangID"};
constexpr Names<1> kRevisionParams{"id"};

// A listing's page size when the request names none, and the largest.
constexpr std::uint64_t kDefaultPage = 20, kLargestPage = 100;

// The start of every handler: the guard's user must be on the request
// (ErrInvalidBody otherwise), then each named query parameter must be an
// identifier; the first that is missing or is not one ends the request with
// ErrBadAttribute, and those after it are not read.
template <std::size_t N>
errors::Result<IDs<N>> commonStart(const web::Ctx& c, const Names<N>& names) {
  if (!c.Local().userID) return errors::Fail(ErrInvalidBody);
  IDs<N> ids{};
  for (std::size_t i = 0; i < N; ++i) {
    auto id = web::ParseID(web::QueryValue(c, names[i]).value_or(""), web::IDRange::Strict);
    if (!id) return errors::Fail(ErrBadAttribute);
    ids[i] = *id;
  }
  return ids;
}

// The body's text fields as the service takes them; ErrInvalidBody for a
// body that is not a JSON object of strings or a form.
errors::Result<std::map<std::string, std::string>> updatesOf(const web::Ctx& c) {
  auto fields = web::BindAllFields(c);
  if (!fields) return errors::Fail(ErrInvalidBody);
  return std::map<std::string, std::string>(std::make_move_iterator(fields->begin()),
                                            std::make_move_iterator(fields->end()));
}

// The optional query parameter as an identifier; ErrBadAttribute when it
// is present and is not one.
errors::Result<std::optional<std::uint64_t>> optionalID(const web::Ctx& c, std::string_view name) {
  auto text = web::QueryValue(c, name);
  if (!text) return std::nullopt;
  auto id = web::ParseID(*text, web::IDRange::Strict);
  if (!id) return errors::Fail(ErrBadAttribute);
  return id;
}

// The save's conditions: the If-Match header lines joined as one list when
// any was sent, and the signed-in account, which the request line names.
productDescriptionService::SaveCondition conditionOf(web::Ctx& c) {
  productDescriptionService::SaveCondition condition{.ifMatch = std::nullopt, .accountID = c.Local().userID};
  auto [line, end] = c.Req().equal_range(web::http::field::if_match);
  for (; line != end; ++line) {
    condition.ifMatch = condition.ifMatch ? *condition.ifMatch + ", " : std::string();
    *condition.ifMatch += std::string(line->value());
  }
  c.Local().loggedAccount = c.Local().userID;
  return condition;
}

// The answer of a save or a restore: the message and the new ETag, or 412
// with the catalogue's message and the current ETag when If-Match did not
// hold (none when there is no row).
web::Result<> answerSave(web::Ctx& c, const errors::Result<productDescriptionService::SaveResult>& saved) {
  if (!saved) return AnswerError(c, saved.error());
  web::Result<> answered{};
  if (saved->applied) {
    c.JSON(status::ok, {{"message", i18n::T_(c, "product_description.successfully_updated_fields")}});
  } else {
    answered = AnswerError(c, ErrTextChanged);
  }
  if (!saved->etag.empty()) c.SetHeader(web::http::field::etag, saved->etag);
  return answered;
}

}  // namespace

const web::Group& ProductDescriptionHandlerRoutes(const web::Group& router, const ProductDescriptionService& service) {
  auto h = std::make_shared<const ProductDescriptionHandler>(service);
  auto route = [&h](web::Result<> (ProductDescriptionHandler::*op)(web::Ctx&) const) { return web::Route(h, op); };
  router.Get("/get-product-description", route(&ProductDescriptionHandler::GetProductDescription));
  router.Post("/save-product-description", route(&ProductDescriptionHandler::SaveProductDescription));
  router.Get("/translate-product-description", route(&ProductDescriptionHandler::TranslateProductDescription));
  router.Get("/revisions", route(&ProductDescriptionHandler::ListRevisions));
  router.Get("/revision", route(&ProductDescriptionHandler::GetRevision));
  router.Post("/restore", route(&ProductDescriptionHandler::RestoreRevision));
  return router;
}

web::Result<> ProductDescriptionHandler::GetProductDescription(web::Ctx& c) const {
  auto ids = commonStart(c, kRowParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, lang] = *ids;
  auto row = productDescriptionService_.GetProductDescription(product, shop, lang);
  if (!row) return AnswerError(c, row.error());
  c.JSON(status::ok, *row);
  c.SetHeader(web::http::field::etag, model::ETagOf(*row));
  return {};
}

web::Result<> ProductDescriptionHandler::SaveProductDescription(web::Ctx& c) const {
  auto ids = commonStart(c, kRowParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, lang] = *ids;
  auto updates = updatesOf(c);
  if (!updates) return AnswerError(c, updates.error());
  const auto condition = conditionOf(c);
  return answerSave(c, productDescriptionService_.SaveProductDescription(product, shop, lang, *updates, condition));
}

web::Result<> ProductDescriptionHandler::TranslateProductDescription(web::Ctx& c) const {
  auto ids = commonStart(c, kTranslateParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, from, to] = *ids;
  auto translated = productDescriptionService_.TranslateProductDescription(product, shop, from, to);
  if (!translated) return AnswerError(c, translated.error());
  c.JSON(status::ok, *translated);
  return {};
}

web::Result<> ProductDescriptionHandler::ListRevisions(web::Ctx& c) const {
  auto ids = commonStart(c, kRowParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, lang] = *ids;
  auto before = optionalID(c, "before");
  if (!before) return AnswerError(c, before.error());
  auto limit = optionalID(c, "limit");
  if (!limit) return AnswerError(c, limit.error());
  const std::uint64_t size = limit->value_or(kDefaultPage);
  if (size < 1 || size > kLargestPage) return AnswerError(c, ErrBadAttribute);
  auto listed = productDescriptionService_.ListRevisions(product, shop, lang, *before, size);
  if (!listed) return AnswerError(c, listed.error());
  nlohmann::ordered_json page = {{"revisions", nlohmann::ordered_json::array()}, {"next_before", nullptr}};
  for (const auto& revision : *listed) page["revisions"].push_back(model::RevisionSummary(revision));
  // A full page may have more after it; a short one is the last.
  if (listed->size() == size) page["next_before"] = listed->back().ID;
  c.JSON(status::ok, page);
  return {};
}

web::Result<> ProductDescriptionHandler::GetRevision(web::Ctx& c) const {
  auto ids = commonStart(c, kRevisionParams);
  if (!ids) return AnswerError(c, ids.error());
  auto revision = productDescriptionService_.GetRevision((*ids)[0]);
  if (!revision) return AnswerError(c, revision.error());
  c.JSON(status::ok, *revision);
  return {};
}

web::Result<> ProductDescriptionHandler::RestoreRevision(web::Ctx& c) const {
  auto ids = commonStart(c, kRevisionParams);
  if (!ids) return AnswerError(c, ids.error());
  const auto condition = conditionOf(c);
  return answerSave(c, productDescriptionService_.RestoreRevision((*ids)[0], condition));
}

}  // namespace korvo::api
