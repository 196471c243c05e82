#include "internal/workers/trailers.h"

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/workers/notes.h"

namespace vorn::workers {
namespace {

// The last line of the trimmed reply, itself trimmed.
std::string_view LastLine(std::string_view reply) {
  reply = base::TrimSpace(reply);
  if (size_t nl = reply.rfind('\n'); nl != std::string_view::npos) reply = reply.substr(nl + 1);
  return base::TrimSpace(reply);
}

std::string_view TrimMarks(std::string_view s) {
  constexpr std::string_view kMarks = "`*.";
  const size_t first = s.find_first_not_of(kMarks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kMarks) - first + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> ExtractQuestion(std::string_view reply) {
  constexpr std::string_view kPrefix = "QUESTION:";
  std::string_view line = LastLine(reply);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view q = base::TrimSpace(line.substr(kPrefix.size()));
  if (q.empty()) return std::nullopt;
  return std::string(q);
}

std::optional<std::string> ExtractSignIn(std::string_view reply) {
  constexpr std::string_view kPrefix = "SIGN-IN:";
  std::string_view line = LastLine(reply);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view id = TrimMarks(base::TrimSpace(line.substr(kPrefix.size())));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> ExtractAction(std::string_view reply) {
  constexpr std::string_view kPrefix = "ACTION:";
  std::string_view line = LastLine(reply);
  if (line.size() < kPrefix.size() || !EqualFold(line.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  std::string step(TrimMarks(base::TrimSpace(line.substr(kPrefix.size()))));
  for (char& c : step) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::ranges::find(kActionSteps, step) == kActionSteps.end()) return std::nullopt;
  return step;
}

Outcome OutcomeOfReply(std::string_view reply) {
  Outcome outcome;
  if (auto name = ExtractSignIn(reply)) {
    outcome.awaiting_input = true;
    outcome.sign_in = *name;
    outcome.question = "Sign in to " + *name + " so the agent can continue.";
  } else if (auto question = ExtractQuestion(reply)) {
    outcome.awaiting_input = true;
    outcome.question = *question;
  }
  return outcome;
}

}  // namespace vorn::workers
