// Files the agent writes into the job's notes folder for the console rather
// than as code: plugin drafts (a delivery pipeline or a command-line
// sign-in), a task list to import into the owner's backlog, and a triage of
// tasks. After a turn each file found is checked and handed to the console
// as a job event; the runner installs, imports and changes nothing itself.
//
// Every problem with a file's content travels inside the payload (error,
// blocked); nothing here fails a turn or logs. A file that cannot be read is
// treated as absent. The job's journal is the memory that keeps unchanged
// drafts and task lists from being sent again after every turn: each is
// compared by digest with the newest event of its kind (for drafts, of its
// file). A triage file is consumed: sent whenever found, then removed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/events.h"
#include "internal/protocol/plugin_records.h"
#include "internal/protocol/validate.h"
#include "internal/runner/executor/engine_fwd.h"

namespace vorn::delivery {

// The draft files, relative to the worktree, and the action each must have.
struct DraftFile {
  std::string_view file;    // as the payload names it, e.g. ".vorn/pipeline.json"
  std::string_view action;  // the manifest's expected action
};
inline constexpr std::array<DraftFile, 2> kDraftFiles = {{
    {".vorn/pipeline.json", protocol::kActionDeliveryPipeline},
    {".vorn/signin.json", protocol::kActionSignIn},
}};
inline constexpr std::string_view kBacklogFile = ".vorn/backlog.json";
inline constexpr std::string_view kTriageFile = ".vorn/triage.json";

// What is decoded at most; larger files get only their digest and an error.
inline constexpr size_t kMaxPluginDraftBytes = 16 * 1024;
inline constexpr size_t kMaxBacklogBytes = 512 * 1024;
inline constexpr size_t kMaxTriageBytes = 128 * 1024;

// The payload for the bytes of the draft file named file, judged against
// the action kDraftFiles expects of it and the machine's plugin policy. The
// manifest is kept whenever it decodes, also when it is invalid; blocked is
// set only for a draft without error.
protocol::PluginDraftPayload PluginDraft(std::string_view file, std::string_view bytes,
                                         const protocol::PluginPolicy& policy);

// ValidateManifest, then the manifest's action against the expected one.
base::Status validDraft(std::string_view action, const protocol::PluginManifest& manifest);

// The digest of the newest "plugin_draft" event for file whose payload
// decodes; "" when none.
std::string LatestDraftDigest(const std::vector<protocol::JobEvent>& events, std::string_view file);

// The payload for the bytes of the backlog file; a body that decodes is
// kept also when it fails validation.
protocol::BacklogImportPayload BacklogImport(std::string_view bytes);

// The digest of the newest "backlog_import" event whose payload decodes; ""
// when none.
std::string LatestBacklogImportDigest(const std::vector<protocol::JobEvent>& events);

// The payload for the bytes of the triage file; results that decode are kept
// also when they fail validation.
protocol::TriagePayload ReadTriage(std::string_view bytes);

// The reports the per-turn flow makes after every turn that was not stopped,
// in this order. Each reads its files from the notes folder of worktree
// (never following a link) and emits through the engine.
//
// A "plugin_draft" event per draft file whose digest differs from the newest
// sent for that file, the pipeline draft first.
void ReportPluginDrafts(executor::Executor& e, const std::string& job_id, const std::string& worktree);
// A "backlog_import" event when the task list's digest differs from the
// newest sent.
void ReportBacklogImport(executor::Executor& e, const std::string& job_id, const std::string& worktree);
// A "triage" event whenever the triage file is there, which is then removed.
void ReportTriage(executor::Executor& e, const std::string& job_id, const std::string& worktree);

}  // namespace vorn::delivery
