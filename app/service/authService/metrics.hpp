// The account service's metric families: sign-ins and their budgets, the
// tokens issued, refreshed and refused, Google's sign-in calls, the
// password hashes, and the requests refused by the mail budget.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::authService {

// Why a token was refused, as korvo_tokens_refused_total{token,reason} shows.
enum class TokenRefusal : size_t {
  AccessMissing,
  AccessMalformed,
  AccessInvalid,
  AccessExpired,
  AccessUnknownUser,
  AccessInactive,
  RefreshMissing,
  RefreshInvalid,
  RefreshExpired,
  RefreshAccount,
  Count
};

// The budget that refused a sign-in, or a request that may send mail.
enum class LoginRefusal : size_t { Client, Address, Count };
enum class MailRefusal : size_t { Client, Total, Count };

// The steps of a Google sign-in that call Google.
enum class GoogleStep : size_t { Token, UserInfo, Count };

struct Metrics {
  // Adds the families to registry; start-up does this once.
  explicit Metrics(metrics::Registry& registry);

  metrics::Counter& loginLockouts;
  metrics::Counter& loginRefusals;  // series: LoginRefusal
  metrics::Counter& tokensIssued;
  metrics::Counter& tokensRefreshed;
  metrics::Counter& tokensRefused;  // series: TokenRefusal
  metrics::Counter& refreshTokenReuses;
  metrics::Counter& googleExchanges;  // series: GoogleStep
  metrics::Counter& googleFailures;   // series: GoogleStep
  metrics::Histogram& bcryptDuration;
  metrics::Counter& mailRefusals;  // series: MailRefusal
};

}  // namespace korvo::authService
