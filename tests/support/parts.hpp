// Parts that tests build as start-up does: the metrics families they count
// into (one registry for the whole test binary, which no test reads) and a
// language service without a database, for units that only need one to
// exist.
#pragma once

#include "langs/langs.hpp"
#include "service/langsService/service.hpp"
#include "utils/metrics/korvo.hpp"

namespace korvo::support {

inline const metrics::Families& Families() {
  static metrics::Registry registry;
  static const metrics::Families families(registry);
  return families;
}

inline const langsService::LangService& LangsWithoutDatabase() {
  static const langsService::LangService langs(langs::LangsRepo(nullptr), {}, Families());
  return langs;
}

}  // namespace korvo::support
