// Prompts the runner wraps around the owner's message when a turn is tried
// again or continues in a fresh conversation.
#pragma once

#include <string>
#include <string_view>

namespace vorn::workers {

// The prompt of a retry after a transient failure: a note asking the agent
// to carry on rather than start over, then the prompt.
std::string RetryPrompt(std::string_view prompt);

// The prompt of a fresh conversation that replaces a lost one: a note that
// the earlier conversation is gone, with the recap (trimmed) when there is
// one, then the prompt.
std::string LostSessionPrompt(std::string_view recap, std::string_view prompt);

// The prompt of a fresh conversation that carries a summary of the earlier
// one (after a compaction or a rewind); the prompt unchanged when the
// trimmed summary is empty.
std::string CarriedPrompt(std::string_view summary, std::string_view prompt);

}  // namespace vorn::workers
