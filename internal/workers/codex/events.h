// Codex's JSON event stream ("exec --json"): one object per line, turned
// into the generic runner's outputs. A pure function of one line: no state
// is kept between lines.
//
// The stream carries no token counts and "turn.completed" brings no text:
// the runner takes the last agent message as the reply and reads context
// use from the rollout file afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/workers/cliworker/adapter.h"

namespace vorn::codex {

// The outputs of one line (without its line end): at most one shown
// output, and a tool's end when an item that runs as a tool completes. A
// line that is not a JSON object of the expected shape becomes a log line.
std::vector<cliworker::Output> ParseEvent(std::string_view line);

// Whether a line of either stream only says that Codex lost the network and
// is trying again ("Reconnecting... waiting for network", its log lines of
// failed connections): no progress for the silence watch.
bool IsReconnecting(std::string_view line);

// A command run through a login shell ("/bin/zsh -lc ", "/bin/bash -lc ",
// "bash -lc ", "zsh -lc ") without the shell and with quotes trimmed from
// both ends; any other command whole.
std::string StripShell(std::string_view command);

// The message of a vendor error passed on as JSON text ({"error":
// {"message": ...}}); the text unchanged otherwise.
std::string APIMessage(std::string_view text);

// A Codex error notice as one line: Codex's advice to check for typos
// removed, and a setting the console passed that this Codex does not know
// explained as such.
std::string Notice(std::string_view text);

}  // namespace vorn::codex
