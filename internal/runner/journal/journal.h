// The job journal: the runner's own durable history of every job it ran,
// one folder per job under the journal folder, holding the job record
// (job.json) and every job event in order, one compact JSON line each
// (events.jsonl), the numbers of events a stop lost (lost-events) until
// the next start takes them, how far its events went when its agent last
// answered a turn (answered), whether the current turn's agent has yet to
// start (agent-pending), and the command to carry out after the job's next
// turn (after-turn).
//
// The journal has no lock of its own: one writer appends to a job's events
// at a time (the durable sink, under the job's sequence lock), each line
// with a single append, and readers in any process take only lines whose
// newline has arrived, so they never see half an event. A line a crash or a
// full disk left torn is skipped by readers, ended by the next append, and
// its number still counts for numbering.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"

namespace vorn::journal {

// Whether id may name a job's file or folder: "job_" and 1 to 64 lower-case
// letters or digits. Checked before any path is built, so that no id can
// lead outside its folder.
bool ValidJobID(std::string_view id);

// "this runner has no record of that job"
const base::Error& ErrNotFound();

using Visitor = std::function<void(const protocol::JobEvent&)>;

// The numbers first to last of a job's events, both included.
struct SeqRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const SeqRange&) const = default;
};

// A plain value; copies use the same folder.
struct Journal {
  std::string dir;  // the journal folder
  // How often Follow looks for new lines.
  base::Duration poll = std::chrono::milliseconds(300);

  // Writes the job's job.json (indented, no final newline), in place.
  base::Status SaveJob(const protocol::Job& job) const;
  // ErrNotFound() when the job has no job.json.
  base::Result<protocol::Job> LoadJob(std::string_view id) const;
  // Adds the event as one line to its job's events.jsonl, first ending a
  // torn last line so the two never run together.
  base::Status Append(const protocol::JobEvent& event) const;
  // Every readable event in file order; none for a job without events.
  base::Result<std::vector<protocol::JobEvent>> Events(std::string_view id) const;
  // The highest number the job's events.jsonl gives: of its readable
  // events, and of torn or damaged lines, whose number is read where it
  // survived (else they count as one above the line before them), so that
  // the number of an event lost to a torn write is never given again. 0 for
  // a job without events.
  base::Result<int64_t> LastSeq(std::string_view id) const;
  // Notes that the job's events numbered range were lost (never stored), in
  // the job folder's lost-events file, one "first last" line per call.
  base::Status NoteLost(std::string_view id, SeqRange range) const;
  // The ranges noted and not yet taken, in the order noted; the note is
  // removed. None for a job without one; unreadable lines are skipped.
  base::Result<std::vector<SeqRange>> TakeLost(std::string_view id) const;
  // Notes in the job folder's answered file that the job's agent reported
  // its turn's result when the job's events were numbered up to seq,
  // replacing an earlier note (a crash-safe write).
  base::Status NoteAnswered(std::string_view id, int64_t seq) const;
  // The number NoteAnswered last noted; 0 for none, or a note that cannot
  // be read.
  int64_t Answered(std::string_view id) const;

  // Notes in the job folder's agent-pending file that a turn is under way
  // whose agent has not started yet, its "running" status numbered above
  // seq (a crash-safe write); ClearAgentPending removes it once the agent
  // starts, so a restart can tell a turn cut before its agent ran from one
  // cut while the agent worked.
  base::Status NoteAgentPending(std::string_view id, int64_t seq) const;
  // The number noted; 0 for none, or a note that cannot be read.
  int64_t AgentPending(std::string_view id) const;
  // Removes the note; no note is no error.
  base::Status ClearAgentPending(std::string_view id) const;
  // Keeps, in the job folder's after-turn file, the engine's note of a
  // command that is to follow the job's next agent turn (its text is the
  // engine's, replacing an earlier note with a crash-safe write), so that a
  // restart still carries it out.
  base::Status NoteAfterTurn(std::string_view id, std::string_view note) const;
  // The note's text; empty for none.
  std::string AfterTurn(std::string_view id) const;
  // Removes the note; no note is no error.
  base::Status ClearAfterTurn(std::string_view id) const;

  // The modification time of the job's events.jsonl.
  base::Result<base::Time> LastActivity(std::string_view id) const;
  // The job folders, in ascending name order; none when the journal folder
  // does not exist.
  base::Result<std::vector<std::string>> JobIDs() const;
  // Calls visit with each complete, decodable event line in file order (a
  // corrupt line is skipped silently). With follow, keeps looking for new
  // lines until ctx ends, then returns no error; a line still being written
  // is delivered once, when its newline has arrived. A job without events
  // yet is not an error.
  base::Status Follow(const base::Context& ctx, std::string_view id, bool follow, const Visitor& visit) const;
};

// One terminal line for the event, as `vorn attach` prints it.
std::string Format(const protocol::JobEvent& event);

}  // namespace vorn::journal
