// Keeps an instance's translations in step with a database that several
// instances share.
//
// A thread of its own checks every interval whether the translation tables
// changed since the store's content was read (LangService::TranslationsChanged,
// one query) and if so reloads them through LangService::ReloadTranslations,
// the path of GET /api/v1/translations/reload. That endpoint's reload keeps
// the marker too, so the refresher does not repeat it. A failed check or
// reload is logged and tried again at the next interval. Start-up makes one,
// after the first load, when TRANSLATIONS_REFRESH_INTERVAL is above 0; the
// service it is given reads the marker with its loads.
#pragma once

#include <chrono>
#include <stop_token>

#include "service/langsService/service.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::langsService {

// One check: reloads when the tables changed; logs a failure of either step
// and counts the outcome in families.
void RefreshTranslations(const LangService& service, const Metrics& families);

class TranslationsRefresher {
 public:
  // Starts the thread; the first check comes one interval from now.
  TranslationsRefresher(const LangService& service, std::chrono::nanoseconds interval, const Metrics& families);

  // Ends the thread: a wait between checks ends at once, a check under way
  // runs to its end. Fails when the thread has not ended within deadline (a
  // database that does not answer); it then runs on.
  Result<> Stop(std::chrono::milliseconds deadline) { return worker_.Stop(deadline); }

 private:
  void run(std::stop_token stop) const;

  const LangService& service_;
  std::chrono::nanoseconds interval_;
  const Metrics& metrics_;
  worker::Worker worker_;
};

}  // namespace korvo::langsService
