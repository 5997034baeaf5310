// The product text endpoints under /api/v1/restricted/product-description,
// behind the access guard of the restricted group:
//   GET  /get-product-description        ?productID&productShopID&productLangID
//   POST /save-product-description       the same, plus a body of text fields
//   GET  /translate-product-description  ?productID&productShopID
//                                        &productFromLangID&productToLangID
// Read and translate answer with the bare record, save with {"message": text};
// failures with the catalogue's status and {"error": text}.
#pragma once

#include <memory>

#include "delivery/web/router.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"

namespace korvo::api {

class ProductDescriptionHandler {
 public:
  explicit ProductDescriptionHandler(
      std::unique_ptr<const productDescriptionService::ProductDescriptionService> service)
      : productDescriptionService_(std::move(service)) {}

  web::Result<> GetProductDescription(web::Ctx& c) const;
  web::Result<> SaveProductDescription(web::Ctx& c) const;
  web::Result<> TranslateProductDescription(web::Ctx& c) const;

 private:
  std::unique_ptr<const productDescriptionService::ProductDescriptionService> productDescriptionService_;
};

// Builds the one product description service from the process settings (a
// translation client that cannot be built ends the process), registers the
// three routes on the group in their order and returns the group. The routes
// share the handler, and so the service, for as long as the route table lives.
const web::Group& ProductDescriptionHandlerRoutes(const web::Group& router);

}  // namespace korvo::api
