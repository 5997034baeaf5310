// The language service: languages and translations for the request chain,
// the start-up load, the language endpoints and the translations refresher.
// It holds the repository, the language cache (off unless LANGUAGE_CACHE_TTL
// is set) and whether loads read the tables' change marker; the translations
// live in the process-wide store. Start-up makes one and hands it to the
// steps and handlers that use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "langs/langs.hpp"
#include "service/langsService/languageCache.hpp"
#include "service/langsService/metrics.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/response/response.hpp"
#include "view/i18n.hpp"

namespace korvo::langsService {

using errors::Result;

// Message keys of the language endpoints (component "be").
namespace LangServiceMessage {
inline constexpr std::string_view TranslationsLoaded = "translations_loaded";
inline constexpr std::string_view TranslationsNotLoaded = "translations_not_loaded";
inline constexpr std::string_view LangsLoaded = "langs_loaded";
inline constexpr std::string_view LangsNotLoaded = "langs_not_loaded";
}  // namespace LangServiceMessage

struct LangServiceOptions {
  // How long language look-ups are answered from memory (0: never).
  std::chrono::nanoseconds languageCacheTTL{};
  // Every load first reads the translation tables' change marker and keeps
  // it with the store's content, for TranslationsChanged to compare with.
  bool readsMarker = false;
};

// What the language step knows of a request before it reads: the ids that
// name a language, in the order they are tried (the query's, the cookie's),
// and the code of the Accept-Language header ("" when none).
struct LanguageHints {
  std::vector<std::uint64_t> ids;
  std::string code;
};

// The answer of the request's one read of the languages: the first of the
// ids, the code and the default that names a language (none when nothing
// did), and the languages read, from which the language list takes the
// active ones.
struct RequestLanguages {
  std::optional<view::Language> chosen;
  LanguageTable languages;
};

class LangService {
 public:
  // Counts its translation loads in families.
  LangService(langs::LangsRepo repo, LangServiceOptions options, const Metrics& families)
      : repo_(repo),
        cache_(options.languageCacheTTL),
        active_(options.languageCacheTTL),
        tables_(options.languageCacheTTL),
        readsMarker_(options.readsMarker),
        metrics_(families) {}

  // 200 with the active languages and their count, or 400 "message_nok":
  // known when the request's language step read them already, else read
  // through the language cache.
  response::Response<std::vector<view::Language>> GetActive(exchange::Exchange& c,
                                                            const LanguageTable& known = nullptr) const;
  // Reads every translation and replaces the store's content; a failed read
  // leaves the store as it was.
  Result<> LoadTranslations() const;
  // LoadTranslations, and the language cache (look-ups and list) dropped.
  Result<> ReloadTranslations() const;
  // Whether the tables' marker differs from the one kept with the store's
  // content (always so when none was kept).
  Result<bool> TranslationsChanged() const;
  // 200 with the filtered translations, or 400 "translations_not_loaded".
  response::Response<i18n::TranslationResponse> GetTranslations(exchange::Exchange& c, std::uint64_t langID,
                                                                const std::string& scope,
                                                                const std::vector<std::string>& components) const;
  // 200 {"status":"success"} after a reload, or 500 "langs_not_loaded".
  response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(exchange::Exchange& c) const;

  // The active languages, through the language cache; known, when given,
  // instead of a read.
  Result<std::vector<view::Language>> ActiveLanguages(const LanguageTable& known = nullptr) const;
  // The single-language look-ups, through the language cache.
  Result<view::Language> GetDefaultLanguage() const;
  Result<view::Language> GetLanguageByISOCode(std::string_view code) const;
  Result<view::Language> GetLanguageById(std::uint64_t id) const;
  // The request's language and the active languages, from one read through
  // the language cache; the same language as GetLanguageById for each id in
  // turn, then GetLanguageByISOCode, then GetDefaultLanguage would choose.
  Result<RequestLanguages> ChooseLanguage(const LanguageHints& hints) const;

 private:
  Result<> loadTranslations() const;

  langs::LangsRepo repo_;
  LanguageCache cache_;
  LanguageListCache active_;
  LanguageTableCache tables_;
  bool readsMarker_;
  const Metrics& metrics_;
};

}  // namespace korvo::langsService
