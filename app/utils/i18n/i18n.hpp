// The in-memory translation store and the lookups that produce every text
// the server sends to people.
//
// The cache is a tree: language id -> scope -> component -> key -> text.
// Every level below the top is held through a shared pointer to a read-only
// map. A load builds a whole new tree and swaps it in, so a map once handed
// out never changes: filtered copies share the cache's lower maps and stay
// valid, unchanged, after the lock is released and across later loads.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/i18n.hpp"
#include "utils/errors/errors.hpp"
#include "utils/exchange/exchange.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::i18n {

using errors::Error;
using errors::Result;

// Hash that lets string-keyed maps be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

using KeyMap = StringMap<std::string>;                            // key -> text
using ComponentMap = StringMap<std::shared_ptr<const KeyMap>>;    // component -> keys
using ScopeMap = StringMap<std::shared_ptr<const ComponentMap>>;  // scope -> components
using TranslationResponse = std::unordered_map<std::uint64_t, std::shared_ptr<const ScopeMap>>;

// JSON object keyed by the language ids as decimal texts, then by scope,
// component and key; keys sorted (as texts) at every level.
nlohmann::ordered_json ToJSON(const TranslationResponse& translations);

// Lookup failures of Get.
inline const Error ErrLangIsoEmpty{"lang_id_empty"};
inline const Error ErrLangIsoNotFoundInCache{"lang_id_not_in_cache"};
inline const Error ErrScopeEmpty{"scope_empty"};
inline const Error ErrScopeNotFoundInCache{"scope_not_in_cache"};
inline const Error ErrComponentEmpty{"component_empty"};
inline const Error ErrComponentNotFoundInCache{"component_not_in_cache"};
inline const Error ErrKeyEmpty{"key_empty"};
inline const Error ErrKeyNotFoundInCache{"key_invalid_in_cache"};
// The failure of GetTranslations.
inline const Error ErrInvalidTranslationArgs{"invalid translation arguments"};

class TranslationsStore {
 public:
  // Replaces the whole cache with the records' content (Scope and Component
  // filled; a null Data is the empty text). sourceMarker, when known, is the
  // change marker of the tables the records were read from; it is kept with
  // the content. Never fails.
  Result<> LoadTranslations(const std::vector<model::Translation>& translations,
                            std::optional<std::string> sourceMarker = std::nullopt);
  Result<> ReloadTranslations(const std::vector<model::Translation>& translations,
                              std::optional<std::string> sourceMarker = std::nullopt);
  // The marker given with the current content; nothing when none was.
  std::optional<std::string> SourceMarker() const;
  // Whether a load has filled the store at least once.
  bool Loaded() const { return loaded_.load(); }

  // The stored text, possibly empty. On failure the error's message is the
  // diagnostic ("lang_id_not_in_cache: 3", "scope_empty", ...) and its cause
  // chain holds the matching Err... value.
  Result<std::string> Get(std::uint64_t langID, std::string_view scope, std::string_view component,
                          std::string_view key) const;

  // A filtered copy: language 0 gives every language; an empty scope the
  // whole language; no components the whole scope; otherwise the listed
  // components, all of which must exist. Fails with ErrInvalidTranslationArgs
  // for a missing language, scope or component.
  Result<TranslationResponse> GetTranslations(std::uint64_t langID, std::string_view scope,
                                              const std::vector<std::string>& components) const;

 private:
  mutable sync::SharedMutex mutex_;
  TranslationResponse cache_ KORVO_GUARDED_BY(mutex_);
  std::optional<std::string> sourceMarker_ KORVO_GUARDED_BY(mutex_);
  std::atomic<bool> loaded_{false};
};

// The process-wide store, empty until the first load.
TranslationsStore& TransStore();

// The stored text used as a printf-style format with no arguments: "%%" is
// one percent sign, any other directive becomes a visible marker
// ("%!d(MISSING)"), a "%" at the end "%!(NOVERB)".
std::string Format(std::string_view text);

// The translation of key in the request's language (the "langID" local).
// When the request has no language or nothing is stored for it: until the
// first load filled the store (the database out of reach at start), the
// built-in English text (fallback.hpp); after it, the key itself. "component.key" names a
// component; a key without a dot lies in "be"; the scope is "Backend".
std::string T_(const exchange::Exchange& c, std::string_view key);
// The same for an explicit language id.
std::string T___(std::uint64_t langID, std::string_view key);

}  // namespace korvo::i18n

// TranslationResponse is a standard container, so ADL cannot find a
// to_json of ours; this lets it be placed directly in a JSON value.
template <>
struct nlohmann::adl_serializer<korvo::i18n::TranslationResponse> {
  static void to_json(nlohmann::ordered_json& j, const korvo::i18n::TranslationResponse& translations) {
    j = korvo::i18n::ToJSON(translations);
  }
};
