// How full a Codex conversation's context window is, read from the
// conversation's rollout file in the Codex home: the newest "token_count"
// record near the end of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/workers/turn.h"

namespace vorn::codex {

// How much of a rollout file's end is read, whatever its size.
inline constexpr size_t kRolloutTail = 512 * 1024;

// A thread id made only of hyphens, digits and the letters a to f in either
// case, so that it can name a file without naming anything else.
bool SafeThreadID(std::string_view id);

// The last, in name order, of sessions/*/*/*/rollout-*-<id>.jsonl under
// home; nullopt for an unsafe id or when there is none.
std::optional<std::string> RolloutPath(const std::string& home, const std::string& id);

// The last max bytes of the file (all of it when smaller); the first line
// may be a fragment.
std::optional<std::string> ReadTail(const std::string& path, size_t max);

// The newest token_count record of the lines whose info is present and whose
// last total is not 0: its total and its context window.
std::optional<workers::ContextUsage> LastContextUsage(std::string_view tail);

// RolloutPath, ReadTail and LastContextUsage together; every problem reads
// as nothing found.
std::optional<workers::ContextUsage> ThreadContextUsage(const std::string& home, const std::string& id);

}  // namespace vorn::codex
