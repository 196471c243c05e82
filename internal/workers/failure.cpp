#include "internal/workers/failure.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <utility>

#include "internal/base/regex.h"

namespace vorn::workers {
namespace {

struct KindInfo {
  FailureKind kind;
  std::string_view text;
  std::string_view hint;
};

constexpr std::array<KindInfo, 9> kKinds = {{
    {FailureKind::kAuth, "auth", "Sign the agent in again on this machine, then send a message"},
    {FailureKind::kStalled, "stalled",
     "The agent printed nothing for 30 minutes (3 hours while a command ran), so it was stopped. Send a "
     "message to continue"},
    {FailureKind::kTransient, "transient",
     "Vorn tried again a few times and it kept failing; send a message to try again"},
    {FailureKind::kOverloaded, "overloaded", "The provider is busy; send a message to try again"},
    {FailureKind::kSessionBusy, "session_busy",
     "This conversation is still open in the agent elsewhere on the machine (a terminal or its app), which "
     "keeps it to itself. Close it there and send a message, or send one and choose Carry on in a copy while "
     "Vorn waits"},
    {FailureKind::kSessionLost, "session_lost", "Send a message to continue in a fresh conversation"},
    {FailureKind::kContextFull, "context_full", "Compact the conversation, then send again"},
    {FailureKind::kRateLimited, "rate_limited", "Send a message once the usage limit resets"},
    {FailureKind::kModelUnsupported, "model_unsupported",
     "This model needs a newer version of the agent on this machine. Vorn updates it by itself while Keep "
     "agents up to date is on (Settings → Machines); otherwise update it on the machine, then send again"},
}};

const KindInfo* InfoOf(FailureKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The first three-digit status after "api error", "status" or "http"; 0
// when there is none.
int StatusIn(const std::string& lower) {
  static const base::Regex kStatus = base::Regex::MustCompile(R"((?:api error|status|http)[: ]+(\d{3})\b)");
  auto m = kStatus.FindFirst(lower);
  return m ? std::stoi((*m)[1]) : 0;
}

bool ModelRefused(const std::string& lower) {
  return lower.find("model") != std::string::npos &&
         ContainsAny(lower, {"not supported", "unsupported model", "unknown model", "model not found",
                             "does not exist", "requires a newer version", "newer version of", "please update",
                             "upgrade to the latest"});
}

}  // namespace

std::string_view FailureKindText(FailureKind kind) {
  const KindInfo* info = InfoOf(kind);
  return info ? info->text : std::string_view();
}

std::optional<FailureKind> ParseFailureKind(std::string_view text) {
  if (text.empty()) return FailureKind::kNone;
  for (const KindInfo& k : kKinds) {
    if (k.text == text) return k.kind;
  }
  return std::nullopt;
}

std::string_view FailureHint(FailureKind kind) {
  const KindInfo* info = InfoOf(kind);
  return info ? info->hint : std::string_view();
}

std::string TurnError::Text() const {
  std::string_view hint = advised ? std::string_view() : FailureHint(kind);
  if (hint.empty()) return message;
  if (message.empty()) return std::string(hint);
  std::string_view head = message;
  while (!head.empty() && (head.back() == '.' || head.back() == ' ')) head.remove_suffix(1);
  return std::string(head) + ". " + std::string(hint);
}

namespace {

base::Error Failure(TurnError te) {
  std::string text = te.Text();
  return base::Error::WithDetail(std::move(text), std::move(te));
}

}  // namespace

base::Error TurnFailure(FailureKind kind, std::string message) {
  return Failure({.kind = kind, .message = std::move(message)});
}

base::Error AdvisedTurnFailure(FailureKind kind, std::string message) {
  return Failure({.kind = kind, .message = std::move(message), .advised = true});
}

FailureKind FailureOf(const base::Error& err) {
  const TurnError* te = base::As<TurnError>(err);
  return te ? te->kind : FailureKind::kNone;
}

// First match wins: a transient or context text beats a status code in the
// same text, and a refused model beats a rate-limit word.
FailureKind ClassifyFailure(std::string_view text) {
  const std::string lower = Lower(text);
  const int status = StatusIn(lower);
  if (lower.find("already has an active writer") != std::string::npos) return FailureKind::kSessionBusy;
  if (ContainsAny(lower, {"usually transient", "is transient", "temporary error", "temporarily unavailable",
                          "retry in a minute", "try again in a minute", "retry in a moment",
                          "try again in a moment", "refreshing it or exited mid-refresh"})) {
    return FailureKind::kTransient;
  }
  if (ModelRefused(lower)) return FailureKind::kModelUnsupported;
  if (ContainsAny(lower, {"prompt is too long", "context window", "context length", "maximum context",
                          "too many tokens", "input is too long"})) {
    return FailureKind::kContextFull;
  }
  // A 403 is left to the words: it may be a refused login or a refused
  // request of another sort.
  if (status == 429) return FailureKind::kRateLimited;
  if (status == 401) return FailureKind::kAuth;
  if (status >= 500) return FailureKind::kOverloaded;
  if (ContainsAny(lower, {"usage limit", "rate limit", "rate_limit", "too many requests", "quota exceeded",
                          "exceeded your current quota"})) {
    return FailureKind::kRateLimited;
  }
  if (ContainsAny(lower, {"overloaded", "service unavailable", "internal server error"})) {
    return FailureKind::kOverloaded;
  }
  if (ContainsAny(lower, {"not logged in", "/login", "invalid api key", "authentication_error",
                          "authentication failed", "unauthorized", "oauth token", "token has expired",
                          "login expired"})) {
    return FailureKind::kAuth;
  }
  return FailureKind::kNone;
}

FailureKind FailureOfStatus(int status) {
  if (status == 429) return FailureKind::kRateLimited;
  if (status == 401 || status == 403) return FailureKind::kAuth;
  if (status >= 500) return FailureKind::kOverloaded;
  return FailureKind::kNone;
}

bool RetriedAlone(FailureKind kind) {
  return kind == FailureKind::kTransient || kind == FailureKind::kSessionBusy;
}

const base::Error& ErrNoConversation() {
  static const base::Error e = base::Error::Sentinel("there is no conversation to compact yet");
  return e;
}

const base::Error& ErrUsageUnavailable() {
  static const base::Error e = base::Error::Sentinel("usage is not available for this agent");
  return e;
}

const base::Error& ErrNeedsLogin() {
  static const base::Error e = base::Error::Sentinel("needs login");
  return e;
}

// An error chain is one line of causes, so the new link can follow either
// the sentinel or err, not both. It follows the sentinel, which is what
// callers test for; the text is err's.
base::Error NeedsLogin(const base::Error& err) { return ErrNeedsLogin().Restated(err.Message()); }

}  // namespace vorn::workers
