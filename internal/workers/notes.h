// The texts put around the owner's message: the standing rules of an
// unattended job, the list of attached images, and the bracketed notes on
// the project's git state and on what the runner does with the agent's work.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/workers/turn.h"

namespace vorn::workers {

// The agent's notes folder in every job worktree.
inline constexpr std::string_view kNotesDir = ".vorn";

// The delivery steps an agent may offer with an "ACTION:" line, in the
// order they are listed to it.
inline constexpr std::array<std::string_view, 8> kActionSteps = {
    "open_pr", "ready", "auto_merge", "merge", "resolve", "fix_ci", "draft", "close_pr"};

// What the agent program receives for one turn. Resumed: the preamble, the
// project notes and the message with its images. Fresh: the standing rules,
// the sign-in note, the project notes, "Task:\n" and the message with its
// images.
std::string FirstTurnPrompt(const Turn& turn);

// The text followed by a bracketed note listing the image files for the
// agent to open; unchanged without paths. A blank text gives the note alone.
std::string WithImages(std::string_view text, const std::vector<std::string>& images);

// The git state of a job's worktree against the project's trunk.
struct ProjectState {
  std::string current_branch;  // "" when unknown
  std::string trunk;
  std::string trunk_ref;  // origin/<trunk> when that exists, else the trunk
  std::string trunk_commit;  // short commit id
  std::string trunk_subject;
  base::Time trunk_time;  // the zero time when unknown
  int64_t behind = 0;
  int64_t ahead = 0;
  bool fetched = false;  // the fetch of the trunk succeeded
};

// The bracketed project note as of now, ending in an empty line.
std::string ProjectNote(const ProjectState& state, base::Time now);

// How long ago: "just now" under a minute, then whole minutes, hours up to
// 48 hours, then whole days ("1 hour ago", "2 days ago").
std::string AgeWording(base::Duration age);

// What the job engine knows of the job's delivery.
struct DeliveryState {
  std::string branch;     // the job branch the runner publishes
  std::string current;    // the worktree's branch now; "" when unknown
  std::string pr_url;     // the open pull request of the job branch
  std::string pr_number;  // its number, from the address
  bool draft = false;
  bool merged = false;           // the pull request of branch was merged
  bool push = false;             // the runner pushes after each turn
  bool publish_on_done = false;  // the pipeline publishes only when done
  bool later_turn = false;       // not the job's first turn: the short note
  bool held = false;  // publishing held: the local base has commits origin lacks
};

// The bracketed note on what the runner does with git after the turn;
// "" when branch is empty.
std::string DeliveryNote(const DeliveryState& state);

// The note about .vorn/PR.md: a request to write it when it is missing,
// then the project's own description rules when there are any; "" when
// neither applies.
std::string SummaryNote(std::string_view rules, bool pr_file_missing);

}  // namespace vorn::workers
