#include "service/langsService/languageCache.hpp"

#include "db/mariadb.hpp"

namespace korvo::langsService {

template <typename Answer>
errors::Result<Answer> AnswerCache<Answer>::Get(std::string_view kind, std::string_view value,
                                                const Lookup& lookup) const {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return lookup();
  std::string key = std::string(kind).append(":").append(value);
  Clock::time_point now = Clock::now();
  {
    sync::ReaderLock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && now < it->second.until) return it->second.answer;
  }
  auto answer = lookup();
  if (answer || errors::Is(answer.error(), db::ErrRecordNotFound)) {
    sync::MutexLock lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, Entry{answer, now + ttl_});
  }
  return answer;
}

template <typename Answer>
void AnswerCache<Answer>::Clear() const {
  sync::MutexLock lock(mu_);
  entries_.clear();
}

template class AnswerCache<view::Language>;
template class AnswerCache<std::vector<view::Language>>;
template class AnswerCache<LanguageTable>;

}  // namespace korvo::langsService
