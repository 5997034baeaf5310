// The product text endpoints under /api/v1/restricted/product-description,
// behind the access guard of the restricted group:
//   GET  /get-product-description        ?productID&productShopID&productLangID
//   POST /save-product-description       the same, plus a body of text fields
//   GET  /translate-product-description  ?productID&productShopID
//                                        &productFromLangID&productToLangID
//   GET  /revisions                      ?productID&productShopID&productLangID
//                                        [&before=<id>][&limit=1..100, 20]
//   GET  /revision                       ?id
//   POST /restore                        ?id
// Read and translate answer with the bare record, save and restore with
// {"message": text}, the listing with {"revisions": [...], "next_before":
// id or null} and a revision with its record; failures with the
// catalogue's status and {"error": text}. A read, save and restore carry
// the row's ETag; save and restore honour If-Match (412 and the current
// ETag when it does not hold).
#pragma once

#include <memory>

#include "delivery/web/router.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"

namespace korvo::api {

class ProductDescriptionHandler {
 public:
  explicit ProductDescriptionHandler(const productDescriptionService::ProductDescriptionService& service)
      : productDescriptionService_(service) {}

  web::Result<> GetProductDescription(web::Ctx& c) const;
  web::Result<> SaveProductDescription(web::Ctx& c) const;
  web::Result<> TranslateProductDescription(web::Ctx& c) const;
  web::Result<> ListRevisions(web::Ctx& c) const;
  web::Result<> GetRevision(web::Ctx& c) const;
  web::Result<> RestoreRevision(web::Ctx& c) const;

 private:
  const productDescriptionService::ProductDescriptionService& productDescriptionService_;
};

// Registers the six routes on the group in their order and returns the
// group. The routes share one handler over service, which must outlive the
// route table.
const web::Group& ProductDescriptionHandlerRoutes(const web::Group& router,
                                                  const productDescriptionService::ProductDescriptionService& service);

}  // namespace korvo::api
