// Checks of values that come from the console or from an agent's files,
// made in one place before anything acts on them, and the records of the two
// files agents write for the delivery pipeline (.vorn/backlog.json and
// .vorn/triage.json).
//
// Every check is pure: it returns a verdict, a normalised value with a
// verdict, or the first problem as a short lower-case sentence that the
// caller shows to the owner.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace vorn::protocol {

// Automatic fixes of a project (console type "AutoFix").
inline constexpr std::string_view kAutoFixResolveConflicts = "resolve_conflicts";
inline constexpr std::string_view kAutoFixFixCI = "fix_ci";
inline constexpr std::array<std::string_view, 2> kKnownAutoFixes = {kAutoFixResolveConflicts, kAutoFixFixCI};

// Review steps of a project (console type "ReviewStep").
inline constexpr std::string_view kReviewStepSelfReview = "self_review";
inline constexpr std::string_view kReviewStepUpdateBase = "update_base";
inline constexpr std::string_view kReviewStepChecks = "checks";
inline constexpr std::array<std::string_view, 3> kKnownReviewSteps = {kReviewStepSelfReview, kReviewStepUpdateBase,
                                                                      kReviewStepChecks};

// Agent programs that set-up requests may name.
inline constexpr std::array<std::string_view, 3> kSetupAgents = {"claude", "codex", "cursor"};

// One task of an imported backlog.
struct ImportedTask {
  std::string id;  // the task's id in the tool
  std::string title;
  std::string url;
  std::string status;
  std::string list;
  std::string due;
  std::string notes;
  bool operator==(const ImportedTask&) const = default;
};
VORN_RECORD(ImportedTask, ALWAYS(id), ALWAYS(title), OMIT_EMPTY(url), OMIT_EMPTY(status), OMIT_EMPTY(list),
            OMIT_EMPTY(due), OMIT_EMPTY(notes));

// The content of .vorn/backlog.json.
struct BacklogImportFileBody {
  std::string source;  // the task tool's lower-case id, e.g. "clickup"
  std::string label;   // the tool's name for display
  std::optional<std::vector<ImportedTask>> items;
  bool operator==(const BacklogImportFileBody&) const = default;
};
VORN_RECORD(BacklogImportFileBody, ALWAYS(source), OMIT_EMPTY(label), ALWAYS(items));

// Payload of "backlog_import" events. A refused file keeps its digest and
// body and says why in error.
struct BacklogImportPayload {
  std::string digest;  // "sha256:" and the hex SHA-256 of the file
  BacklogImportFileBody body;
  std::string error;
  bool operator==(const BacklogImportPayload&) const = default;
};
VORN_RECORD(BacklogImportPayload, ALWAYS(digest), ALWAYS(body), OMIT_EMPTY(error));

// One result of a triage.
struct TriageResult {
  std::string task_id;
  std::optional<std::vector<std::string>> areas;  // project folders (ValidArea)
  bool next = false;                              // a task to take next
  std::string related_chat;
  std::string reason;
  bool operator==(const TriageResult&) const = default;
};
VORN_RECORD(TriageResult, ALWAYS(task_id), ALWAYS(areas), OMIT_EMPTY(next), OMIT_EMPTY(related_chat),
            OMIT_EMPTY(reason));

// The content of .vorn/triage.json.
struct TriageFileBody {
  std::optional<std::vector<TriageResult>> results;
  bool operator==(const TriageFileBody&) const = default;
};
VORN_RECORD(TriageFileBody, ALWAYS(results));

// Payload of "triage" events.
struct TriagePayload {
  std::string digest;
  TriageFileBody body;
  std::string error;
  bool operator==(const TriagePayload&) const = default;
};
VORN_RECORD(TriagePayload, ALWAYS(digest), ALWAYS(body), OMIT_EMPTY(error));

// A normalised list and its verdict. When ok is false the list may be empty
// (the input was refused) or hold the normalised entries (see each function).
struct NormalizedList {
  std::vector<std::string> list;
  bool ok = false;
  bool operator==(const NormalizedList&) const = default;
};

// A named agent account: 1 to 30 lower-case letters, digits and hyphens, not
// starting with a hyphen; "default" is the program's own account, never a name.
bool ValidAgentAccountName(std::string_view name);

// One of kSetupAgents.
bool ValidSetupAgent(std::string_view name);

// A Google Cloud project id: 6 to 30 characters, a lower-case letter first,
// lower-case letters, digits and hyphens inside, a letter or digit last.
bool ValidGCloudProject(std::string_view id);

// Whether s holds a control character: U+0000 to U+001F, U+007F or U+0080
// to U+009F (line breaks and tabs count).
bool HasControl(std::string_view s);

// A project folder as a triage names it: 1 to 200 bytes, in clean relative
// form ("src/api", never "src/", "./src", "/src", "../x" or "."), without
// control characters or backslashes.
bool ValidArea(std::string_view folder);

// The known values the entries name, each once, in the known order; false
// with no list when any entry is unknown.
NormalizedList NormalizeAutoFixes(std::span<const std::string> fixes);
NormalizedList NormalizeReviewSteps(std::span<const std::string> steps);

// The checks of an imported backlog, in order; the first problem is the error.
base::Status ValidateBacklogImport(std::string_view source, std::string_view label,
                                   std::span<const ImportedTask> tasks);

// The checks of a triage file, in order; the first problem is the error.
base::Status ValidateTriage(std::span<const TriageResult> results);

// A GitHub repository written owner/name.
bool ValidRepository(std::string_view name);

// Trims the entries, drops a ".git" ending and repeats (compared without
// regard to case, the first spelling kept). Any invalid entry gives no list
// and false; more than 30 repositories give the list and false.
NormalizedList NormalizeRepositories(std::span<const std::string> repositories);

// A git ref the console may name as a base to compare with (e.g. origin/main).
bool ValidGitRef(std::string_view ref);

// A file path relative to a worktree that cannot leave it, without control
// characters.
bool ValidSessionFilePath(std::string_view path);

}  // namespace vorn::protocol
