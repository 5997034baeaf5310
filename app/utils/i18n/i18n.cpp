#include "utils/i18n/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "utils/i18n/fallback.hpp"

namespace korvo::i18n {
namespace {

constexpr std::string_view kScope = "Backend";
constexpr std::string_view kDefaultComponent = "be";

using nlohmann::ordered_json;

// The mutable tree a load fills before it is frozen into the cache.
using KeysByComponent = StringMap<KeyMap>;
using Draft = std::unordered_map<std::uint64_t, StringMap<KeysByComponent>>;

// Uses up the draft: the key maps are moved, not copied, so it must not be read afterwards. The
// levels below the language id become const shared nodes, which lets GetTranslations hand out
// parts of the tree by copying pointers.
TranslationResponse freeze(Draft& draft) {
  TranslationResponse cache;
  for (auto& [langID, scopes] : draft) {
    ScopeMap frozenScopes;
    for (auto& [scope, components] : scopes) {
      ComponentMap frozenComponents;
      for (auto& [component, keys] : components) {
        frozenComponents.emplace(component, std::make_shared<const KeyMap>(std::move(keys)));
      }
      frozenScopes.emplace(scope, std::make_shared<const ComponentMap>(std::move(frozenComponents)));
    }
    cache.emplace(langID, std::make_shared<const ScopeMap>(std::move(frozenScopes)));
  }
  return cache;
}

// What an entry leads to: the map its node points to, or the stored text.
template <typename T>
const T& below(const std::shared_ptr<const T>& node) {
  return *node;
}
const std::string& below(const std::string& text) { return text; }

// One step down the tree: fails with emptyErr for an empty (or zero) name
// and with missingErr, the name appended, when the level has no such entry.
template <typename Map, typename Name>
auto child(const Map& level, const Name& name, const Error& emptyErr, const Error& missingErr)
    -> Result<decltype(&below(level.begin()->second))> {
  // Name{} is 0 for a language id and the empty string for the other levels.
  if (name == Name{}) return errors::Fail(emptyErr);
  auto found = level.find(name);
  // fmt fills in the name and leaves %w for Wrap, so a missing "menu" reads as missingErr's
  // message followed by ": menu", and Is still recognises missingErr.
  if (found == level.end()) return errors::Fail(Error::Wrap(fmt::format("%w: {}", name), missingErr));
  return &below(found->second);
}

template <typename Map>
std::shared_ptr<const Map> single(std::string_view name, typename Map::mapped_type value) {
  return std::make_shared<const Map>(Map{{std::string(name), std::move(value)}});
}

// Declared ahead because sortedObject and these overloads call one another: for standard types
// such as std::string, a template finds only the overloads declared before it.
ordered_json toJSON(const std::string& text);
template <typename V>
ordered_json toJSON(const std::shared_ptr<const V>& level);
template <typename V>
ordered_json toJSON(const StringMap<V>& level);

ordered_json toJSON(const std::string& text) { return text; }

template <typename V>
ordered_json toJSON(const std::shared_ptr<const V>& level) {
  return toJSON(*level);
}

// Keys are unique and sorted beforehand, so entries are appended directly
// instead of going through ordered_json's linear key search.
template <typename Entries>
ordered_json sortedObject(Entries entries) {
  // Names compare as text, so language ids 9 and 10 come out as "10", "9".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  auto& members = out.get_ref<ordered_json::object_t&>();
  members.reserve(entries.size());
  for (auto& [name, value] : entries) members.emplace_back(std::move(name), toJSON(*value));
  return out;
}

template <typename V>
ordered_json toJSON(const StringMap<V>& level) {
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(level.size());
  for (const auto& [name, value] : level) entries.emplace_back(name, &value);
  return sortedObject(std::move(entries));
}

// Stored texts are written by people, not by the code: a UTF-8 verb is
// copied whole so a stray "%é" keeps its character.
std::size_t utf8Length(unsigned char lead) {
  // Only the lead byte is judged: 0xC3 gives 2, while ASCII and stray continuation bytes give 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool isFlag(char c) { return c == '#' || c == '0' || c == '+' || c == '-' || c == ' '; }

// A width or precision: "*" asks for an argument there is none of and
// leaves the marker; digits are skipped.
std::size_t skipNumber(std::string_view text, std::size_t i, std::string_view marker, std::string& out) {
  if (i < text.size() && text[i] == '*') {
    out.append(marker);
    return i + 1;
  }
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i;
}

// Writes the directive that starts after the "%" at i; returns the index
// after it.
std::size_t formatDirective(std::string_view text, std::size_t i, std::string& out) {
  while (i < text.size() && isFlag(text[i])) ++i;
  // For "%-5.2f" the flag, the width 5 and the precision 2 are dropped and f is left as the verb;
  // "%*d" yields "%!(BADWIDTH)%!d(MISSING)".
  i = skipNumber(text, i, "%!(BADWIDTH)", out);
  if (i + 1 < text.size() && text[i] == '.') i = skipNumber(text, i + 1, "%!(BADPREC)", out);
  if (i >= text.size()) {
    out.append("%!(NOVERB)");
    return i;
  }
  // substr stops at the end of text, so a character cut short there is copied as far as it goes
  // and the returned index stays in range.
  std::string_view verb = text.substr(i, utf8Length(static_cast<unsigned char>(text[i])));
  if (verb == "%") {
    out.push_back('%');
  } else {
    out.append("%!").append(verb).append("(MISSING)");
  }
  return i + verb.size();
}

}  // namespace

nlohmann::ordered_json ToJSON(const TranslationResponse& translations) {
  std::vector<std::pair<std::string, const std::shared_ptr<const ScopeMap>*>> entries;
  entries.reserve(translations.size());
  for (const auto& [langID, scopes] : translations) entries.emplace_back(std::to_string(langID), &scopes);
  return sortedObject(std::move(entries));
}

Result<> TranslationsStore::LoadTranslations(const std::vector<model::Translation>& translations,
                                             std::optional<std::string> sourceMarker) {
  Draft draft;
  for (const auto& t : translations) {
    draft[t.LangID][t.Scope.Name][t.Component.Name][t.Key] = t.Data.value_or("");
  }
  TranslationResponse fresh = freeze(draft);
  sync::MutexLock lock(mutex_);
  cache_.swap(fresh);
  sourceMarker_ = std::move(sourceMarker);
  loaded_ = true;
  return {};  // the old tree goes with `fresh`, after the lock is released
}

Result<> TranslationsStore::ReloadTranslations(const std::vector<model::Translation>& translations,
                                               std::optional<std::string> sourceMarker) {
  // Nothing is merged: a text absent from translations is gone after a reload.
  return LoadTranslations(translations, std::move(sourceMarker));
}

std::optional<std::string> TranslationsStore::SourceMarker() const {
  sync::ReaderLock lock(mutex_);
  return sourceMarker_;
}

Result<std::string> TranslationsStore::Get(std::uint64_t langID, std::string_view scope, std::string_view component,
                                           std::string_view key) const {
  sync::ReaderLock lock(mutex_);
  auto scopes = child(cache_, langID, ErrLangIsoEmpty, ErrLangIsoNotFoundInCache);
  if (!scopes) return errors::Fail(scopes.error());
  auto components = child(**scopes, scope, ErrScopeEmpty, ErrScopeNotFoundInCache);
  if (!components) return errors::Fail(components.error());
  auto keys = child(**components, component, ErrComponentEmpty, ErrComponentNotFoundInCache);
  if (!keys) return errors::Fail(keys.error());
  auto text = child(**keys, key, ErrKeyEmpty, ErrKeyNotFoundInCache);
  if (!text) return errors::Fail(text.error());
  return **text;
}

Result<TranslationResponse> TranslationsStore::GetTranslations(std::uint64_t langID, std::string_view scope,
                                                               const std::vector<std::string>& components) const {
  sync::ReaderLock lock(mutex_);
  if (langID == 0) return cache_;
  auto lang = cache_.find(langID);
  if (lang == cache_.end()) return errors::Fail(ErrInvalidTranslationArgs);
  if (scope.empty()) return TranslationResponse{{langID, lang->second}};
  auto found = lang->second->find(scope);
  if (found == lang->second->end()) return errors::Fail(ErrInvalidTranslationArgs);
  if (components.empty()) return TranslationResponse{{langID, single<ScopeMap>(scope, found->second)}};
  ComponentMap picked;
  for (const auto& name : components) {
    auto component = found->second->find(name);
    if (component == found->second->end()) return errors::Fail(ErrInvalidTranslationArgs);
    picked.emplace(name, component->second);
  }
  auto pickedScope = single<ScopeMap>(scope, std::make_shared<const ComponentMap>(std::move(picked)));
  return TranslationResponse{{langID, std::move(pickedScope)}};
}

TranslationsStore& TransStore() {
  static TranslationsStore store;
  return store;
}

std::string Format(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto percent = text.find('%', i);
    // Without a further "%", percent is npos and the count exceeds what is left, so substr takes
    // the rest.
    out.append(text.substr(i, percent - i));
    if (percent == std::string_view::npos) break;
    i = formatDirective(text, percent + 1, out);
  }
  return out;
}

namespace {

// Where key lies in the store: its component and its name there.
std::pair<std::string_view, std::string_view> place(std::string_view key) {
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return {kDefaultComponent, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

// What a lookup that found no text answers: before the first load no
// language holds any text, and a client gets English rather than a key.
std::string untranslated(std::string_view key) {
  if (!TransStore().Loaded()) {
    if (auto english = EnglishFallback(key)) return Format(*english);
  }
  return std::string(key);
}

}  // namespace

std::string T___(std::uint64_t langID, std::string_view key) {
  auto [component, inner] = place(key);
  auto text = TransStore().Get(langID, kScope, component, inner);
  return text ? Format(*text) : untranslated(key);
}

std::string T_(const exchange::Exchange& c, std::string_view key) {
  std::optional<std::uint64_t> langID = c.LangID();
  return langID ? T___(*langID, key) : untranslated(key);
}

}  // namespace korvo::i18n
