// Readers of a job's journal and of the agent's note files that the project
// note, the turn titles and the delivery side share. Each reader takes the
// newest matching event and treats an event whose payload does not decode
// as absent. All pure but AgentNote, which reads one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/events.h"
#include "internal/runner/executor/publishing.h"
#include "internal/workers/notes.h"

namespace vorn::executor {

// The start of the log line publishing writes when it held a push because
// the local base branch has commits origin lacks.
inline constexpr std::string_view kHeldLogPrefix = "not published: your local ";

// The delivery facts of a job for branch (the branch publishing uses) and
// current (the worktree's branch now): pull request, merge and held
// publishing from the journal. push, publish_on_done and later_turn are
// left false for the caller.
workers::DeliveryState DeliveryOf(const std::string& branch, const std::string& current,
                                  const std::vector<protocol::JobEvent>& events);
// Whether the last publishing since the newest pull request or merge was
// held back.
bool PublishHeld(const std::vector<protocol::JobEvent>& events);
// The newest "pr" event's payload (as far as it decoded) and whether it
// decoded; older "pr" events are never read.
std::pair<protocol::PRPayload, bool> LatestPR(const std::vector<protocol::JobEvent>& events);
// The branch of the newest "merged" event; empty when there is none or it
// does not decode.
std::string MergedBranch(const std::vector<protocol::JobEvent>& events);
// The agent's note file name in the worktree's notes folder, split into
// subject and body; both empty when it cannot be read (a link, or a notes
// folder that is one, is never read).
// At most this much of an agent's note file is read.
inline constexpr size_t kMaxAgentNoteBytes = 1 << 20;
NoteText AgentNote(const Publishing& publishing, const std::string& worktree, std::string_view name);

}  // namespace vorn::executor
