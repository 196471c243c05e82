// Pieces of transcript reading shared by the Claude Code and Codex readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/runner/localchats/transcript.h"

namespace vorn::localchats {

// Texts not shown: blank ones and those beginning with "<", "# AGENTS.md"
// or "Caveat:" (the programs' own injected context).
bool HiddenText(std::string_view text);

// Counts the messages among items into meta: the first user text becomes the
// first prompt, and a user item moves last_user forward to at.
void CountItems(Meta& meta, const std::vector<Item>& items, const base::Time& at);

// A Codex function call as a tool item: its display name and detail.
Item CodexFunctionTool(const std::string& name, const std::string& arguments);
// A Codex custom tool call as a tool item.
Item CodexCustomTool(const std::string& name, const std::string& input);
// "90s", "2m", at least "1s".
std::string WaitFor(int64_t ms);

}  // namespace vorn::localchats
