// Turn titles: the short title the console shows for a job, kept current
// from the chat unless the owner named the job. A new title travels as a
// "title" event, and only when it differs from the one the job shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/events.h"
#include "internal/runner/executor/machine.h"
#include "internal/runner/executor/publishing.h"

namespace vorn::executor {

// The title after a turn. A follow-up turn prefers the reply's first
// sentence, then the prompt, the pull-request title and the agent's own
// session title; the first turn prefers the session title, then the
// pull-request title, the reply and the prompt. Empty when all are.
std::string TurnTitle(const Publishing& p, std::string_view session, std::string_view prompt_text,
                      std::string_view last_reply, std::string_view pr_title, bool follow_up);
// A title made from an agent's reply without its trailer lines; empty for
// "Done." and for the echo's own acknowledgements.
std::string CleanTurnReplyTitle(const Publishing& p, std::string_view reply);
// The prompt text of a launch that may title the job: none for a silent
// launch; for queued messages the newest one that is not a browser request
// and not blank; else the launch's prompt.
std::string TurnPromptText(const Launch& launch);
// The newest non-empty title of a "title" event, else fallback.
std::string LatestReportedTitle(const std::vector<protocol::JobEvent>& events, const std::string& fallback);

}  // namespace vorn::executor
