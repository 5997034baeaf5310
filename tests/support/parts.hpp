// Parts that tests build as start-up does: the metric families of every
// layer (one registry for the whole test binary, which no test reads) and a
// language service without a database, for units that only need one to
// exist.
#pragma once

#include "db/metrics.hpp"
#include "langs/langs.hpp"
#include "service/authService/metrics.hpp"
#include "service/emailService/metrics.hpp"
#include "service/langsService/metrics.hpp"
#include "service/langsService/service.hpp"
#include "service/productDescriptionService/metrics.hpp"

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

}  // namespace korvo::support
