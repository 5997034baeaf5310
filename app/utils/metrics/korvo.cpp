/*
 * Registers the application's fixed set of metric families on a registry and keeps a reference to
 * each, so call sites count without looking up a name. A labelled family is sized by its enum's
 * Count and gets a labeller, a function that turns a series index into the label pairs a scrape
 * shows. The enum value thus indexes both the counter's cells and a text table, so the texts here
 * must follow the enumerators' order. The references point into the registry, which has to outlive
 * the Families object.
 */
#include "utils/metrics/korvo.hpp"

#include <array>

namespace korvo::metrics {
namespace {

// Builds a labeller with one key, whose value is the text at the series index. The index is not
// range-checked, so it must stay below N.
template <typename E, size_t N>
Labeller table(std::string_view key, const std::array<std::string_view, N>& values) {
  // Compares sizes only: two swapped texts, or a text left out of an array of the right size,
  // still compile and give wrong or empty labels.
  static_assert(N == static_cast<size_t>(E::Count));
  // The key is copied because the labeller outlives this call. Copying the array does not copy the
  // characters its views refer to, so those must live as long as the labeller, as string literals
  // do.
  return [key = std::string(key), values](size_t i) { return Labels{{key, std::string(values[i])}}; };
}

// Labels refused tokens with two keys, where table gives only one. Series 4, AccessUnknownUser,
// shows token="access",reason="unknown_user".
Labeller tokenRefusals() {
  // One row per TokenRefusal value, in enum order. The size comes from Count, so a surplus row
  // fails to compile, while a missing one is filled with empty texts.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, Series(TokenRefusal::Count)> kShown{{
      {"access", "missing"},
      {"access", "malformed"},
      {"access", "invalid"},
      {"access", "expired"},
      {"access", "unknown_user"},
      {"access", "inactive"},
      {"refresh", "missing"},
      {"refresh", "invalid"},
      {"refresh", "expired"},
      {"refresh", "account"},
  }};
  return [](size_t i) {
    return Labels{{"token", std::string(kShown[i].first)}, {"reason", std::string(kShown[i].second)}};
  };
}

// Shared by the calls and the failures, so both families carry the same step labels and can be
// compared step by step.
constexpr std::array<std::string_view, 2> kGoogleSteps{"token", "userinfo"};

}  // namespace

// Members are initialised in their declaration order, which is therefore also the order of these
// families in a scrape; keep both lists in step. Bucket bounds are in seconds and must ascend: a
// translation call of 12 s falls in the 30 bucket, and one over 120 s counts only under +Inf. A
// save counted as PreconditionFailed is series 3 and shows outcome="412".
Families::Families(Registry& r)
    : loginLockouts(r.AddCounter("korvo_login_lockouts_total", "Password sign-ins refused by a sign-in budget.")),
      loginRefusals(r.AddCounter("korvo_login_refusals_total", "Password sign-ins refused, by the budget that refused them.",
                                 Series(LoginRefusal::Count),
                                 table<LoginRefusal>("budget", std::array<std::string_view, 2>{"client", "address"}))),
      tokensIssued(r.AddCounter("korvo_tokens_issued_total", "Sign-ins that issued an access and a refresh token.")),
      tokensRefreshed(r.AddCounter("korvo_tokens_refreshed_total", "Refresh tokens exchanged for new tokens.")),
      tokensRefused(r.AddCounter("korvo_tokens_refused_total", "Tokens refused, by token and reason.",
                                 Series(TokenRefusal::Count), tokenRefusals())),
      refreshTokenReuses(r.AddCounter("korvo_refresh_token_reuses_total",
                                      "Rotated refresh tokens presented again after the reuse interval; each ended "
                                      "its session.")),
      translationCalls(r.AddCounter("korvo_translation_calls_total", "Calls to the machine translation service.")),
      translationFailures(
          r.AddCounter("korvo_translation_failures_total", "Calls to the machine translation service that failed.")),
      translationDuration(r.AddHistogram("korvo_translation_call_duration_seconds",
                                         "Duration of calls to the machine translation service.",
                                         {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120})),
      googleExchanges(r.AddCounter("korvo_google_exchanges_total", "Calls to Google's sign-in endpoints, by step.",
                                   Series(GoogleStep::Count), table<GoogleStep>("step", kGoogleSteps))),
      googleFailures(r.AddCounter("korvo_google_failures_total", "Failed calls to Google's sign-in endpoints, by step.",
                                  Series(GoogleStep::Count), table<GoogleStep>("step", kGoogleSteps))),
      translationReloads(r.AddCounter("korvo_translation_reloads_total", "Loads of the interface translations, by outcome.",
                                      Series(ReloadOutcome::Count),
                                      table<ReloadOutcome>("outcome", std::array<std::string_view, 2>{"loaded", "failed"}))),
      translationRefreshChecks(r.AddCounter(
          "korvo_translation_refresh_checks_total", "Checks whether the translation tables changed, by outcome.",
          Series(CheckOutcome::Count),
          table<CheckOutcome>("outcome", std::array<std::string_view, 3>{"unchanged", "changed", "failed"}))),
      dbWait(r.AddHistogram("korvo_db_pool_wait_seconds", "Time taken to get a database connection from the pool.",
                            LatencyBuckets())),
      dbStatementDuration(r.AddHistogram("korvo_db_statement_duration_seconds", "Duration of database statements.",
                                         LatencyBuckets())),
      dbStatementErrors(r.AddCounter(
          "korvo_db_statement_errors_total", "Failed database statements, by kind.", Series(StatementError::Count),
          table<StatementError>("kind", std::array<std::string_view, 3>{"deadlock", "broken", "other"}))),
      dbConnectionsOpened(r.AddCounter("korvo_db_connections_opened_total", "Database connections opened.")),
      dbConnectionsFailed(r.AddCounter("korvo_db_connections_failed_total", "Database connections that failed to open.")),
      bcryptDuration(r.AddHistogram("korvo_bcrypt_duration_seconds", "Duration of password hashes and checks.",
                                    {0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.25, 0.5, 1})),
      mailStored(r.AddCounter("korvo_mail_stored_total", "Messages stored in the mail outbox.")),
      mailSent(r.AddCounter("korvo_mail_sent_total", "Messages the mail server accepted.")),
      mailRetried(r.AddCounter("korvo_mail_retried_total", "Failed attempts at a message that is tried again.")),
      mailDropped(r.AddCounter("korvo_mail_dropped_total", "Messages dropped from the outbox unsent.")),
      mailRefusals(r.AddCounter("korvo_mail_refusals_total",
                                "Requests that may send mail refused, by the budget that refused them.",
                                Series(MailRefusal::Count),
                                table<MailRefusal>("budget", std::array<std::string_view, 2>{"client", "total"}))),
      productSaves(r.AddCounter("korvo_product_saves_total", "Product text saves, by outcome.",
                                Series(SaveOutcome::Count),
                                table<SaveOutcome>("outcome", std::array<std::string_view, 5>{
                                                                  "saved", "unchanged", "refused", "412", "failed"}))) {}

}  // namespace korvo::metrics
