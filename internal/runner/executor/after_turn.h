// The command that follows an agent turn, kept across a restart. A delivery
// command that asks the agent for a turn first (a merge that met conflicts,
// a ready whose steps ask the agent) hands the engine a follow-up turn and
// the command to carry out once that turn ends well. The engine notes both
// in the job's journal folder before the command's own stored copy is let
// go, and drops the note when the command has run again; so a restart at
// any moment of the cycle finds what is owed in the note and the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"

namespace vorn::executor {

struct AfterTurnNote {
  // The job's last event when the note was written: the turn it waits for
  // reports "running" after it.
  int64_t after_seq = 0;
  // That turn's prompt and whether it may use the owner's browser.
  std::string prompt;
  bool browser = false;
  // What follows the turn.
  protocol::JobCommand command;
};
VORN_RECORD(AfterTurnNote, ALWAYS(after_seq), ALWAYS(prompt), OMIT_EMPTY(browser), ALWAYS(command));

// Where a start finds the noted command.
enum class Owed {
  kTurnFirst,  // the turn never began: it starts now, and the command after it
  kWithTurn,   // the turn was cut: it follows the turn the start resumes
  kNow,        // the turn ended well and the command had not finished: it runs now
  kDropped,    // the turn ended otherwise; the command is not carried out
};

// Reads the job's events after the note.
Owed OwedAfter(const AfterTurnNote& note, const std::vector<protocol::JobEvent>& events);

// What the owner is told of the command: "merging the pull request",
// "marking the pull request ready", else the action's own word.
std::string OwedWhat(const protocol::CommandKind& kind);

// Whether a delivery command's stored copy is kept until its run ends
// (instead of being let go as it starts), so that a restart carries it out
// again: the owner's merge and ready.
bool KeptUntilItEnds(const protocol::CommandKind& kind);

}  // namespace vorn::executor
