#include "internal/workers/prompts.h"

#include "internal/base/strings.h"

namespace vorn::workers {

std::string RetryPrompt(std::string_view prompt) {
  std::string out =
      "[Vorn: your last try at this message stopped on a temporary error. If you had already started on it, "
      "carry on from where you stopped instead of starting over.]\n\n";
  out += prompt;
  return out;
}

std::string LostSessionPrompt(std::string_view recap, std::string_view prompt) {
  recap = base::TrimSpace(recap);
  std::string out =
      "[Vorn: your earlier conversation in this worktree could not be resumed, so this is a fresh session. "
      "Before answering, catch up from the branch: its recent commits, `git status`, and the notes in .vorn/.";
  if (!recap.empty()) {
    out += " The conversation so far, most recent last:\n\n";
    out += recap;
    out += "\n";
  }
  out += "]\n\n";
  out += prompt;
  return out;
}

std::string CarriedPrompt(std::string_view summary, std::string_view prompt) {
  summary = base::TrimSpace(summary);
  if (summary.empty()) return std::string(prompt);
  std::string out =
      "[Vorn: this conversation continues in a fresh session (it was compacted, or rewound). What came before "
      "this message:\n\n";
  out += summary;
  out += "\n]\n\n";
  out += prompt;
  return out;
}

}  // namespace vorn::workers
