/*
 * Registers the account service's metric families in the given registry and keeps references to
 * the counters and the histogram it returns. A family with several series takes its size from the
 * Count of an enum and its labels from a table read by index. Callers pick a series with
 * metrics::Series(value), so each table must keep the order of its enum in the header.
 */
#include "service/authService/metrics.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace korvo::authService {
namespace {

using metrics::EnumLabels;
using metrics::Series;

// The pairs stand in the order of TokenRefusal: AccessExpired is 3 and shows access, expired;
// RefreshMissing is 6 and shows refresh, missing. An enum value added without its pair still
// compiles, but shifts or empties labels.
metrics::Labeller tokenRefusals() {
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
  // kShown is static, so the returned function reads it without a capture after this call has
  // ended.
  return [](size_t i) {
    return metrics::Labels{{"token", std::string(kShown[i].first)}, {"reason", std::string(kShown[i].second)}};
  };
}

// Calls and failures share these labels, so the two families can be compared step by step.
constexpr std::array<std::string_view, 2> kGoogleSteps{"token", "userinfo"};

}  // namespace

// LoginThrottle::Begin raises both loginLockouts and loginRefusals for one refusal, so adding the
// two would count it twice.
Metrics::Metrics(metrics::Registry& r)
    : loginLockouts(r.AddCounter("korvo_login_lockouts_total", "Password sign-ins refused by a sign-in budget.")),
      loginRefusals(
          r.AddCounter("korvo_login_refusals_total", "Password sign-ins refused, by the budget that refused them.",
                       Series(LoginRefusal::Count),
                       EnumLabels<LoginRefusal>("budget", std::array<std::string_view, 2>{"client", "address"}))),
      tokensIssued(r.AddCounter("korvo_tokens_issued_total", "Sign-ins that issued an access and a refresh token.")),
      tokensRefreshed(r.AddCounter("korvo_tokens_refreshed_total", "Refresh tokens exchanged for new tokens.")),
      tokensRefused(r.AddCounter("korvo_tokens_refused_total", "Tokens refused, by token and reason.",
                                 Series(TokenRefusal::Count), tokenRefusals())),
      refreshTokenReuses(r.AddCounter("korvo_refresh_token_reuses_total",
                                      "Rotated refresh tokens presented again after the reuse interval; each ended "
                                      "its session.")),
      googleExchanges(r.AddCounter("korvo_google_exchanges_total", "Calls to Google's sign-in endpoints, by step.",
                                   Series(GoogleStep::Count), EnumLabels<GoogleStep>("step", kGoogleSteps))),
      googleFailures(r.AddCounter("korvo_google_failures_total", "Failed calls to Google's sign-in endpoints, by step.",
                                  Series(GoogleStep::Count), EnumLabels<GoogleStep>("step", kGoogleSteps))),
      bcryptDuration(r.AddHistogram("korvo_bcrypt_duration_seconds", "Duration of password hashes and checks.",
                                    {0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.25, 0.5, 1})),
      mailRefusals(r.AddCounter(
          "korvo_mail_refusals_total", "Requests that may send mail refused, by the budget that refused them.",
          Series(MailRefusal::Count),
          EnumLabels<MailRefusal>("budget", std::array<std::string_view, 2>{"client", "total"}))) {}

}  // namespace korvo::authService
