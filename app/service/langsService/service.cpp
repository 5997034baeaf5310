#include "service/langsService/service.hpp"

#include <algorithm>

#include "service/langsService/metrics.hpp"
#include "utils/response/messages.hpp"

namespace korvo::langsService {

using exchange::http::status;
using i18n::T_;

Result<std::vector<view::Language>> LangService::ActiveLanguages(const LanguageTable& known) const {
  if (!known) return active_.Get("active", "", [&] { return repo_.GetActive(); });
  std::vector<view::Language> active;
  for (const langs::LanguageRow& r : *known) {
    if (r.active) active.push_back(r.lang);
  }
  return active;
}

response::Response<std::vector<view::Language>> LangService::GetActive(exchange::Exchange& c,
                                                                       const LanguageTable& known) const {
  auto langs = ActiveLanguages(known);
  if (!langs) {
    return response::Make<std::vector<view::Language>>(c, status::bad_request, std::nullopt, std::nullopt,
                                                       T_(c, response::ResponseMessage::MessageNok));
  }
  auto count = static_cast<std::int64_t>(langs->size());
  return response::Make(c, status::ok, response::GetNil(std::move(*langs)), response::GetNil(count),
                        T_(c, response::ResponseMessage::MessageOk));
}

// The marker is read before the rows: a change between the two reads then
// leaves an older marker with newer rows, and the next check reloads once
// more instead of missing the change.
Result<> LangService::LoadTranslations() const {
  Result<> loaded = loadTranslations();
  metrics_.translationReloads.Inc(metrics::Series(loaded ? ReloadOutcome::Loaded : ReloadOutcome::Failed));
  return loaded;
}

Result<> LangService::loadTranslations() const {
  std::optional<std::string> marker;
  // Without readsMarker_ the marker stays empty and the store is loaded without one, so
  // TranslationsChanged then reports a change on every check.
  if (readsMarker_) {
    auto read = repo_.GetTranslationsMarker();
    if (!read) return errors::Fail(read.error());
    marker = std::move(*read);
  }
  auto all = repo_.GetAllTranslations();
  if (!all) return errors::Fail(all.error());
  return i18n::TransStore().LoadTranslations(*all, std::move(marker));
}

Result<> LangService::ReloadTranslations() const {
  cache_.Clear();
  active_.Clear();
  tables_.Clear();
  return LoadTranslations();
}

Result<view::Language> LangService::GetDefaultLanguage() const {
  // The three look-ups share cache_ and differ in the first argument, which keeps an id 7 apart
  // from a code "7".
  return cache_.Get("default", "", [&] { return repo_.GetDefault(); });
}

Result<view::Language> LangService::GetLanguageByISOCode(std::string_view code) const {
  return cache_.Get("iso", code, [&] { return repo_.GetByISOCode(code); });
}

Result<view::Language> LangService::GetLanguageById(std::uint64_t id) const {
  return cache_.Get("id", std::to_string(id), [&] { return repo_.GetById(id); });
}

Result<RequestLanguages> LangService::ChooseLanguage(const LanguageHints& hints) const {
  auto rows = tables_.Get("languages", hints.code, [&]() -> Result<LanguageTable> {
    auto read = repo_.GetLanguages(hints.code);
    if (!read) return errors::Fail(read.error());
    return std::make_shared<const std::vector<langs::LanguageRow>>(std::move(*read));
  });
  if (!rows) return errors::Fail(rows.error());
  // The rows come lowest id first, so the first that matches is the one the
  // single look-ups take.
  auto first = [&](auto matches) -> const view::Language* {
    auto it = std::find_if((*rows)->begin(), (*rows)->end(), matches);
    return it == (*rows)->end() ? nullptr : &it->lang;
  };
  const view::Language* chosen = nullptr;
  for (std::uint64_t id : hints.ids) {
    chosen = first([id](const langs::LanguageRow& r) { return r.lang.ID == id; });
    if (chosen) break;
  }
  if (!chosen && !hints.code.empty()) chosen = first([](const langs::LanguageRow& r) { return r.matchesCode; });
  if (!chosen) chosen = first([](const langs::LanguageRow& r) { return r.isDefault; });
  RequestLanguages out{std::nullopt, *rows};
  if (chosen) out.chosen = *chosen;
  return out;
}

Result<bool> LangService::TranslationsChanged() const {
  auto marker = repo_.GetTranslationsMarker();
  if (!marker) return errors::Fail(marker.error());
  return i18n::TransStore().SourceMarker() != *marker;
}

response::Response<i18n::TranslationResponse> LangService::GetTranslations(
    exchange::Exchange& c, std::uint64_t langID, const std::string& scope,
    const std::vector<std::string>& components) const {
  auto found = i18n::TransStore().GetTranslations(langID, scope, components);
  if (!found) {
    return response::Make<i18n::TranslationResponse>(c, status::bad_request, std::nullopt, std::nullopt,
                                                     T_(c, LangServiceMessage::TranslationsNotLoaded));
  }
  return response::Make(c, status::ok, response::GetNil(std::move(*found)), std::nullopt,
                        T_(c, LangServiceMessage::TranslationsLoaded));
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(
    exchange::Exchange& c) const {
  using Status = std::map<std::string, std::string>;
  if (!ReloadTranslations()) {
    return response::Make<Status>(c, status::internal_server_error, std::nullopt, std::nullopt,
                                  T_(c, LangServiceMessage::LangsNotLoaded));
  }
  return response::Make(c, status::ok, response::GetNil(Status{{"status", "success"}}), std::nullopt,
                        T_(c, LangServiceMessage::LangsLoaded));
}

}  // namespace korvo::langsService
