// Language look-ups answered from memory, for shops that want to spare the
// database the read that every request makes to choose its language.
//
// Off unless a time-to-live is set: then each look-up's answer (a language,
// or that none matched) is kept for that long and served to every request in
// the meantime, so a change to korvo_language reaches requests within the
// time-to-live, or at once through Clear. A database failure is never kept.
// Keys come from requests, so at most kMaxEntries answers are kept; past that
// the cache starts afresh. The same cache keeps the list of active languages
// and the languages a request's language step reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "langs/langs.hpp"
#include "utils/errors/errors.hpp"
#include "utils/sync/sync.hpp"
#include "view/i18n.hpp"

namespace korvo::langsService {

template <typename Answer>
class AnswerCache {
 public:
  using Lookup = std::function<errors::Result<Answer>()>;
  static constexpr size_t kMaxEntries = 1024;

  explicit AnswerCache(std::chrono::nanoseconds ttl) : ttl_(ttl) {}

  // The kept answer of the look-up of this kind and value while it is
  // fresh, else the answer of lookup (kept unless it is a database failure).
  // With the cache off, lookup's, and no key is made.
  errors::Result<Answer> Get(std::string_view kind, std::string_view value, const Lookup& lookup) const;
  // Drops every kept answer.
  void Clear() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    errors::Result<Answer> answer;
    Clock::time_point until;
  };

  std::chrono::nanoseconds ttl_;
  mutable sync::SharedMutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_ KORVO_GUARDED_BY(mu_);
};

using LanguageCache = AnswerCache<view::Language>;
using LanguageListCache = AnswerCache<std::vector<view::Language>>;
// The languages as one read gives them; shared, never copied.
using LanguageTable = std::shared_ptr<const std::vector<langs::LanguageRow>>;
// Keyed by the code asked for.
using LanguageTableCache = AnswerCache<LanguageTable>;

}  // namespace korvo::langsService
