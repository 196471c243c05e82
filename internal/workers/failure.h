// Turn failures: their kinds, the advice shown with them, and how a failure
// text is classified.
//
// A classified failure travels as a base::Error carrying a TurnError detail,
// so callers find it anywhere in an error chain with FailureOf or
// base::As<TurnError>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::workers {

// Why a turn failed. kNone: the failure was not classified.
enum class FailureKind {
  kNone,
  kAuth,              // "auth"
  kStalled,           // "stalled"
  kTransient,         // "transient"
  kOverloaded,        // "overloaded"
  kSessionBusy,       // "session_busy"
  kSessionLost,       // "session_lost"
  kContextFull,       // "context_full"
  kRateLimited,       // "rate_limited"
  kModelUnsupported,  // "model_unsupported"
};

// The kind's text ("auth", "session_busy", ...); "" for kNone.
std::string_view FailureKindText(FailureKind kind);
// The kind named by text; nullopt for a text that names none ("" gives kNone).
std::optional<FailureKind> ParseFailureKind(std::string_view text);

// The advice sentence shown after a failure of this kind; "" for kNone.
std::string_view FailureHint(FailureKind kind);

// A classified turn failure.
struct TurnError {
  FailureKind kind = FailureKind::kNone;
  // The failure as the agent program or the runner reported it.
  std::string message;
  // The message already says what to do next: Text adds no advice.
  bool advised = false;

  // The message and the kind's advice: the message alone without advice, the
  // advice alone without a message, else the message without its trailing
  // full stops and blanks, ". ", and the advice.
  std::string Text() const;
};

// An error whose text is TurnError::Text and which carries the TurnError.
base::Error TurnFailure(FailureKind kind, std::string message);
// The same for a message that already says what to do next (advised).
base::Error AdvisedTurnFailure(FailureKind kind, std::string message);

// The kind of the first TurnError in the chain; kNone when there is none.
FailureKind FailureOf(const base::Error& err);

// The kind of an agent's failure text (its error message, the last line it
// printed, or the runner's own failure sentence); kNone when no rule fits.
FailureKind ClassifyFailure(std::string_view text);

// The kind of an HTTP error status: 429 rate_limited, 401 and 403 auth, 500
// and above overloaded, else kNone.
FailureKind FailureOfStatus(int status);

// The kinds the delivery pipeline retries or waits out without the owner:
// transient and session_busy.
bool RetriedAlone(FailureKind kind);

// Shared errors, compared by identity (base::Is).
// "there is no conversation to compact yet"
const base::Error& ErrNoConversation();
// "usage is not available for this agent"
const base::Error& ErrUsageUnavailable();
// "needs login"; never returned alone, see NeedsLogin.
const base::Error& ErrNeedsLogin();

// err's text, matching ErrNeedsLogin: a usage failure that only a fresh
// sign-in cures. The agent catalog then shows the account as needing a
// login instead of the message.
base::Error NeedsLogin(const base::Error& err);

}  // namespace vorn::workers
