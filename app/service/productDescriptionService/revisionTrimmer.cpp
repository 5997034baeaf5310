/*
 * Gathers the keys of changed product texts from callers and trims their stored revisions on the
 * worker's thread, the two sides sharing the pending set under one mutex.
 */
#include "service/productDescriptionService/revisionTrimmer.hpp"

#include "utils/log/log.hpp"

namespace korvo::productDescriptionService {

RevisionTrimmer::RevisionTrimmer(products::RevisionsRepo revisions, std::uint64_t keep)
    : revisions_(revisions),
      keep_(keep),
      worker_("the revision trimming", [this](std::stop_token stop) { run(stop); }) {}

void RevisionTrimmer::Touch(const products::ProductKey& key) {
  {
    sync::MutexLock lock(mu_);
    if (pending_.size() >= kMaxPending) return;
    pending_.emplace(key.productID, key.shopID, key.langID);
  }
  wake_.notify_one();
}

void RevisionTrimmer::run(std::stop_token stop) {
  while (true) {
    std::set<Key> round;
    {
      sync::MutexLock lock(mu_);
      if (!lock.Wait(wake_, stop, [this]() KORVO_REQUIRES(mu_) { return !pending_.empty(); })) return;
      // Takes the whole set at once, so the trims below run with the mutex free.
      round.swap(pending_);
    }
    for (const auto& [product, shop, lang] : round) {
      // A failure is logged and the key is not put back, so that text waits for another Touch.
      if (auto trimmed = revisions_.Trim({product, shop, lang}, keep_); !trimmed) {
        log::Diagnostic("product revisions not trimmed: " + trimmed.error().Message(), log::Level::Error);
      }
    }
  }
}

}  // namespace korvo::productDescriptionService
