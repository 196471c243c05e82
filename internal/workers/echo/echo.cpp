#include "internal/workers/echo/echo.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::echo {
namespace {

constexpr base::Duration kDefaultDelay = std::chrono::milliseconds(400);

// Runs of characters between white space.
size_t CountWords(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    const bool space = base::IsSpaceRune(r);
    if (!space && !in_word) ++words;
    in_word = !space;
    text.remove_prefix(n);
  }
  return words;
}

}  // namespace

std::string Worker::Name() const { return "echo"; }

base::Result<workers::Outcome> Worker::RunTurn(const base::Context& ctx, workers::Turn turn,
                                               workers::Emitter& emitter) {
  const base::Duration delay = delay_ > base::Duration::zero() ? delay_ : kDefaultDelay;
  auto pause = [&] { return base::SleepCtx(ctx, delay); };

  emitter.Log(fmt::format("{} echo session in {}", turn.resume ? "Resuming" : "Starting", turn.repo_path));
  if (auto st = pause(); !st) return base::Fail(st.error());
  emitter.Assistant(fmt::format("Received {} words for repo {}.", CountWords(turn.prompt), base::GoQuote(turn.repo)));
  if (auto st = pause(); !st) return base::Fail(st.error());
  emitter.Assistant("You said: " + turn.prompt);
  if (auto st = pause(); !st) return base::Fail(st.error());
  if (base::TrimSpace(turn.prompt).ends_with('?')) {
    return workers::Outcome{.awaiting_input = true, .question = "What should I do next?"};
  }
  emitter.Assistant("Done.");
  return workers::Outcome{};
}

}  // namespace vorn::echo
