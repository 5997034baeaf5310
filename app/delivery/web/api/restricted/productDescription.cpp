#include "delivery/web/api/restricted/productDescription.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "delivery/web/bind.hpp"
#include "delivery/web/request.hpp"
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

}  // namespace

const web::Group& ProductDescriptionHandlerRoutes(const web::Group& router,
                                                  const ProductDescriptionService& service) {
  auto h = std::make_shared<const ProductDescriptionHandler>(service);
  auto route = [&h](web::Result<> (ProductDescriptionHandler::*op)(web::Ctx&) const) { return web::Route(h, op); };
  router.Get("/get-product-description", route(&ProductDescriptionHandler::GetProductDescription));
  router.Post("/save-product-description", route(&ProductDescriptionHandler::SaveProductDescription));
  router.Get("/translate-product-description", route(&ProductDescriptionHandler::TranslateProductDescription));
  return router;
}

web::Result<> ProductDescriptionHandler::GetProductDescription(web::Ctx& c) const {
  auto ids = commonStart(c, kRowParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, lang] = *ids;
  auto row = productDescriptionService_.GetProductDescription(product, shop, lang);
  if (!row) return AnswerError(c, row.error());
  c.JSON(status::ok, *row);
  return {};
}

web::Result<> ProductDescriptionHandler::SaveProductDescription(web::Ctx& c) const {
  auto ids = commonStart(c, kRowParams);
  if (!ids) return AnswerError(c, ids.error());
  auto [product, shop, lang] = *ids;
  auto updates = updatesOf(c);
  if (!updates) return AnswerError(c, updates.error());
  if (auto saved = productDescriptionService_.SaveProductDescription(product, shop, lang, *updates); !saved) {
    return AnswerError(c, saved.error());
  }
  c.JSON(status::ok, {{"message", i18n::T_(c, "product_description.successfully_updated_fields")}});
  return {};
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

}  // namespace korvo::api
