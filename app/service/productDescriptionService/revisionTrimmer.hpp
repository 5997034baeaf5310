// Keeps the revisions of each product text to their number: a save hands
// the text it changed to Touch, which only notes it; a thread of its own
// deletes that text's oldest revisions beyond the number kept, so no save
// waits for the deletion or holds a lock for it. Texts noted while the
// thread is busy are trimmed on its next round, each once. At most
// kMaxPending texts wait; a text beyond that is trimmed after a later save
// of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <set>
#include <tuple>

#include "products/revisions.hpp"
#include "utils/sync/sync.hpp"
#include "utils/worker/worker.hpp"

namespace korvo::productDescriptionService {

class RevisionTrimmer {
 public:
  static constexpr std::size_t kMaxPending = 10000;

  // keep must be above 0.
  // Starts the thread; destroying the trimmer ends it once a trim under
  // way is done.
  RevisionTrimmer(products::RevisionsRepo revisions, std::uint64_t keep);

  // Notes a text whose revisions may now be too many; returns at once.
  void Touch(const products::ProductKey& key);

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  void run(std::stop_token stop);

  products::RevisionsRepo revisions_;
  std::uint64_t keep_;
  sync::Mutex mu_;
  std::condition_variable_any wake_;
  std::set<Key> pending_ KORVO_GUARDED_BY(mu_);
  worker::Worker worker_;  // last: it starts once the members above exist
};

}  // namespace korvo::productDescriptionService
