// Parts that tests build as start-up does: the metric families of every
// layer (one registry for the whole test binary, which no test reads), and a
// language service and a product description service without a database,
// for units that only need one to exist.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "db/metrics.hpp"
#include "langs/langs.hpp"
#include "service/authService/metrics.hpp"
#include "service/emailService/metrics.hpp"
#include "service/langsService/metrics.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/metrics.hpp"
#include "service/productDescriptionService/productDescriptionService.hpp"

namespace korvo::support {

// Every layer's families on one registry, handed to a part as the families
// of its own layer.
struct LayerFamilies {
  explicit LayerFamilies(metrics::Registry& registry)
      : db(registry), langs(registry), mail(registry), auth(registry), products(registry) {}
  operator const db::Metrics&() const { return db; }
  operator const langsService::Metrics&() const { return langs; }
  operator const emailService::Metrics&() const { return mail; }
  operator const authService::Metrics&() const { return auth; }
  operator const productDescriptionService::Metrics&() const { return products; }

  db::Metrics db;
  langsService::Metrics langs;
  emailService::Metrics mail;
  authService::Metrics auth;
  productDescriptionService::Metrics products;
};

inline const LayerFamilies& Families() {
  static metrics::Registry registry;
  static const LayerFamilies families(registry);
  return families;
}

inline const langsService::LangService& LangsWithoutDatabase() {
  static const langsService::LangService langs(langs::LangsRepo(nullptr), {}, Families());
  return langs;
}

// A product description service without a database handle, as start-up
// makes it when the database cannot be reached. Its translation client is
// built from a throw-away credentials document and never connects.
inline errors::Result<std::unique_ptr<productDescriptionService::ProductDescriptionService>> ProductsWithoutDatabase() {
  char dir[] = "/tmp/korvo-products-unit.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return errors::Fail(errors::Error("no temporary directory"));
  const std::string credentials = std::string(dir) + "/google-cred.json";
  std::ofstream(credentials) << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  config::Config cfg;
  cfg.Translate.CredentialsFile = credentials;
  cfg.Translate.Endpoint = "localhost:1";
  auto made = productDescriptionService::ProductDescriptionService::New(cfg.Translate, cfg.Products, nullptr,
                                                                        LangsWithoutDatabase(), Families());
  std::remove(credentials.c_str());
  ::rmdir(dir);
  return made;
}

}  // namespace korvo::support
