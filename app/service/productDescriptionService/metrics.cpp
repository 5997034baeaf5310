/*
 * Registers the translation-call and product-save families and keeps references to them, so that
 * the service can count a save later without looking a family up by name.
 */
#include "service/productDescriptionService/metrics.hpp"

#include <array>
#include <string_view>

namespace korvo::productDescriptionService {

using metrics::EnumLabels;
using metrics::Series;

// The outcome labels are matched to SaveOutcome by position: PreconditionFailed is 3, so its saves
// count under the fourth label, "412". A new outcome goes before Count, with its label at the same
// place in the array and the array's size raised.
Metrics::Metrics(metrics::Registry& r)
    : translationCalls(r.AddCounter("korvo_translation_calls_total", "Calls to the machine translation service.")),
      translationFailures(
          r.AddCounter("korvo_translation_failures_total", "Calls to the machine translation service that failed.")),
      translationDuration(r.AddHistogram("korvo_translation_call_duration_seconds",
                                         "Duration of calls to the machine translation service.",
                                         {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120})),
      productSaves(r.AddCounter(
          "korvo_product_saves_total", "Product text saves, by outcome.", Series(SaveOutcome::Count),
          EnumLabels<SaveOutcome>(
              "outcome", std::array<std::string_view, 5>{"saved", "unchanged", "refused", "412", "failed"}))) {}

}  // namespace korvo::productDescriptionService
