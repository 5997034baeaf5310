// The families of the process's metrics that the layers count into with
// one-line hooks at their call sites; start-up makes them on its registry
// and hands them to each part. Families whose series depend on what a layer
// builds (routes, the database pool, the process itself) are added to the
// registry by that layer at start-up.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::metrics {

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

// Outcomes of a translation reload and of a refresh check.
enum class ReloadOutcome : size_t { Loaded, Failed, Count };
enum class CheckOutcome : size_t { Unchanged, Changed, Failed, Count };

// Outcomes of a product text save: texts written, nothing to change, the
// input refused, the text changed since the client read it (412), or the
// database failing.
enum class SaveOutcome : size_t { Saved, Unchanged, Refused, PreconditionFailed, Failed, Count };

// Kinds of failed database statements.
enum class StatementError : size_t { Deadlock, Broken, Other, Count };

struct Families {
  explicit Families(Registry& registry);

  Counter& loginLockouts;
  Counter& loginRefusals;  // series: LoginRefusal
  Counter& tokensIssued;
  Counter& tokensRefreshed;
  Counter& tokensRefused;  // series: TokenRefusal
  Counter& refreshTokenReuses;
  Counter& translationCalls;
  Counter& translationFailures;
  Histogram& translationDuration;
  Counter& googleExchanges;  // series: GoogleStep
  Counter& googleFailures;   // series: GoogleStep
  Counter& translationReloads;  // series: ReloadOutcome
  Counter& translationRefreshChecks;  // series: CheckOutcome
  Histogram& dbWait;
  Histogram& dbStatementDuration;
  Counter& dbStatementErrors;  // series: StatementError
  Counter& dbConnectionsOpened;
  Counter& dbConnectionsFailed;
  Histogram& bcryptDuration;
  Counter& mailStored;
  Counter& mailSent;
  Counter& mailRetried;
  Counter& mailDropped;
  Counter& mailRefusals;  // series: MailRefusal
  Counter& productSaves;  // series: SaveOutcome
};


template <typename E>
constexpr size_t Series(E value) {
  return static_cast<size_t>(value);
}

}  // namespace korvo::metrics
