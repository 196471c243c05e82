// Jobs and the commands on them: the records of "job.start" and
// "job.command", job statuses, the command kinds, queue answers, message
// images, archive links and the small text helpers the job engine applies to
// messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/value_set.h"

namespace vorn::protocol {

// Job statuses (the texts of JobStatus, in the order of its enum). The
// runner writes the first five in "status" events; "queued" is only read
// back. They live here because Job carries one.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusAwaitingInput = "awaiting_input";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusQueued = "queued";

enum class JobStatusValue { kRunning, kAwaitingInput, kDone, kFailed, kCancelled, kQueued, kUnknown };
struct JobStatus : ValueSet<JobStatus, JobStatusValue> {
  using ValueSet::ValueSet;
  using enum JobStatusValue;
  static constexpr std::array kTexts = {
      kStatusRunning, kStatusAwaitingInput, kStatusDone, kStatusFailed, kStatusCancelled, kStatusQueued,
  };
};

// The delivery summary of a job (computed from its events by JobDeliveryOf
// in events.h). It lives here because Job carries it.
struct JobDelivery {
  std::string kind;  // one of the kDelivery... values of events.h
  std::string url;
  bool draft = false;
  bool conflicts = false;
  std::string ci;
  std::optional<base::Time> merged_at;
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::vector<std::string> areas;
  bool operator==(const JobDelivery&) const = default;
};
VORN_RECORD(JobDelivery, ALWAYS(kind), OMIT_EMPTY(url), OMIT_EMPTY(draft), OMIT_EMPTY(conflicts),
            OMIT_EMPTY(ci), OMIT_EMPTY(merged_at), OMIT_EMPTY(files), OMIT_EMPTY(insertions),
            OMIT_EMPTY(deletions), OMIT_EMPTY(areas));

// One job: a conversation with an agent about one allowed project. On a paired
// machine prompt holds sealed text.
struct Job {
  std::string id;
  std::string runner_id;
  std::string repo;
  std::string cli;
  std::string prompt;
  std::string instructions;
  std::string model;
  std::string permission_mode;
  std::string effort;
  bool chrome = false;
  std::string account;
  int64_t auto_compact_tokens = 0;
  std::string origin;
  std::string title;
  bool title_named = false;
  int64_t images = 0;
  JobStatus status;  // the service's, kept as received
  std::string created_by;
  base::Time created_at;
  base::Time updated_at;
  base::Time last_user_at;
  std::string continues_from;
  std::string worktree_mode;
  std::string worktree_base;
  std::optional<JobDelivery> delivery;
  bool operator==(const Job&) const = default;
};
VORN_RECORD(Job, ALWAYS(id), ALWAYS(runner_id), ALWAYS(repo), ALWAYS(cli), ALWAYS(prompt),
            OMIT_EMPTY(instructions), OMIT_EMPTY(model), OMIT_EMPTY(permission_mode),
            OMIT_EMPTY(effort), OMIT_EMPTY(chrome), OMIT_EMPTY(account),
            OMIT_EMPTY(auto_compact_tokens), OMIT_EMPTY(origin), OMIT_EMPTY(title),
            OMIT_EMPTY(title_named), OMIT_EMPTY(images), ALWAYS(status), ALWAYS(created_by),
            ALWAYS(created_at), ALWAYS(updated_at), OMIT_EMPTY(last_user_at),
            OMIT_EMPTY(continues_from), OMIT_EMPTY(worktree_mode), OMIT_EMPTY(worktree_base),
            OMIT_EMPTY(delivery));

// Job origin the job engine treats specially: a job linked to a terminal chat.
inline constexpr std::string_view kOriginTerminal = "terminal";

// Worktree modes of a job that continues an earlier one.
inline constexpr std::string_view kWorktreeReuse = "reuse";
inline constexpr std::string_view kWorktreeFork = "fork";

// An image attached to a message: standard padded base64 of the bytes, or of
// the sealed image when media_type is kEncryptedMediaType.
struct Image {
  std::string media_type;
  std::string data;
  bool operator==(const Image&) const = default;
};
VORN_RECORD(Image, ALWAYS(media_type), ALWAYS(data));

inline constexpr std::string_view kMediaPNG = "image/png";
inline constexpr std::string_view kMediaJPEG = "image/jpeg";
inline constexpr std::string_view kMediaGIF = "image/gif";
inline constexpr std::string_view kMediaWebP = "image/webp";
// Media type of a sealed image (chat encryption).
inline constexpr std::string_view kEncryptedMediaType = "application/vnd.vorn.encrypted";

inline constexpr int kMaxImagesPerMessage = 4;
inline constexpr int64_t kMaxImageBytes = 3 * 1024 * 1024;
inline constexpr int64_t kMaxSealedImageBytes = 6 * 1024 * 1024;

// File extension (".png", ".jpg", ".gif", ".webp") of a supported image type;
// empty for anything else, the sealed type included.
std::string_view ImageExtension(std::string_view media_type);
// The supported image type of a file extension (with its dot, lower case);
// empty when none.
std::string_view ImageMediaType(std::string_view extension);

// Checks the images of one message: count, type, size and base64. The first
// failing image (numbered from 1) gives the error.
base::Status ValidateImages(std::span<const Image> images);

// The texts of CommandKind, in the order of its enum.
inline constexpr std::string_view kCommandMessage = "message";
inline constexpr std::string_view kCommandSendNow = "send_now";
inline constexpr std::string_view kCommandStartAnyway = "start_anyway";
inline constexpr std::string_view kCommandForkSession = "fork_session";
inline constexpr std::string_view kCommandCancel = "cancel";
inline constexpr std::string_view kCommandCleanup = "cleanup";
inline constexpr std::string_view kCommandUnqueue = "unqueue";
inline constexpr std::string_view kCommandRewind = "rewind";
inline constexpr std::string_view kCommandResolve = "resolve";
inline constexpr std::string_view kCommandFixCI = "fix_ci";
inline constexpr std::string_view kCommandCompact = "compact";
inline constexpr std::string_view kCommandHistory = "history";
inline constexpr std::string_view kCommandImport = "import";
inline constexpr std::string_view kCommandSync = "sync";
inline constexpr std::string_view kCommandDraft = "draft";
inline constexpr std::string_view kCommandMerge = "merge";
inline constexpr std::string_view kCommandReady = "ready";
inline constexpr std::string_view kCommandPublish = "publish";
inline constexpr std::string_view kCommandClosePR = "close_pr";
inline constexpr std::string_view kCommandAutoMerge = "auto_merge";
inline constexpr std::string_view kCommandCancelAutoMerge = "cancel_auto_merge";
inline constexpr std::string_view kCommandEditQueued = "edit_queued";
inline constexpr std::string_view kCommandReorderQueue = "reorder_queue";

// What a command asks of the job engine: JobCommand.kind, QueueResult.action.
enum class CommandKindValue {
  kMessage, kSendNow, kStartAnyway, kForkSession, kCancel, kCleanup, kUnqueue, kRewind, kResolve,
  kFixCI, kCompact, kHistory, kImport, kSync, kDraft, kMerge, kReady, kPublish, kClosePR,
  kAutoMerge, kCancelAutoMerge, kEditQueued, kReorderQueue,
  kUnknown,
};
struct CommandKind : ValueSet<CommandKind, CommandKindValue> {
  using ValueSet::ValueSet;
  using enum CommandKindValue;
  static constexpr std::array kTexts = {
      kCommandMessage, kCommandSendNow, kCommandStartAnyway, kCommandForkSession, kCommandCancel,
      kCommandCleanup, kCommandUnqueue, kCommandRewind, kCommandResolve, kCommandFixCI,
      kCommandCompact, kCommandHistory, kCommandImport, kCommandSync, kCommandDraft, kCommandMerge,
      kCommandReady, kCommandPublish, kCommandClosePR, kCommandAutoMerge, kCommandCancelAutoMerge,
      kCommandEditQueued, kCommandReorderQueue,
  };
};

// One command on a job. text and the images are sealed on a paired machine.
struct JobCommand {
  std::vector<std::string> archive_ids;
  CommandKind kind;
  std::string text;
  std::string message_id;
  int64_t issued_at = 0;  // Unix milliseconds, signed commands only
  std::string queue_request_id;
  std::string target_message_id;
  std::vector<Image> images;
  std::vector<std::string> image_ids;
  std::vector<std::string> shown_image_ids;
  int64_t after_seq = 0;
  std::string plugin;
  std::string instructions;
  bool machine_checks = false;
  int64_t rewind_to = 0;
  std::string base_ahead;
  bool operator==(const JobCommand&) const = default;
};
VORN_RECORD(JobCommand, OMIT_EMPTY(archive_ids), ALWAYS(kind), OMIT_EMPTY(text),
            OMIT_EMPTY(message_id), OMIT_EMPTY(issued_at), OMIT_EMPTY(queue_request_id),
            OMIT_EMPTY(target_message_id), OMIT_EMPTY(images), OMIT_EMPTY(image_ids),
            OMIT_EMPTY(shown_image_ids), OMIT_EMPTY(after_seq), OMIT_EMPTY(plugin),
            OMIT_EMPTY(instructions), OMIT_EMPTY(machine_checks), OMIT_EMPTY(rewind_to),
            OMIT_EMPTY(base_ahead));

// Data of "job.start".
struct JobStart {
  Job job;
  int64_t next_seq = 0;
  std::vector<Image> images;
  std::string trace_id;
  bool operator==(const JobStart&) const = default;
};
VORN_RECORD(JobStart, ALWAYS(job), ALWAYS(next_seq), OMIT_EMPTY(images), OMIT_EMPTY(trace_id));

// Data of "job.command", and the record the inbox keeps per pending command.
struct JobCommandFrame {
  Job job;
  JobCommand command;
  int64_t next_seq = 0;
  std::string command_id;
  std::string trace_id;
  bool operator==(const JobCommandFrame&) const = default;
};
VORN_RECORD(JobCommandFrame, ALWAYS(job), ALWAYS(command), ALWAYS(next_seq),
            OMIT_EMPTY(command_id), OMIT_EMPTY(trace_id));

// What happened to a queue control (the texts of QueueOutcome, in the order
// of its enum).
inline constexpr std::string_view kQueueNotQueued = "not_queued";
inline constexpr std::string_view kQueueBusy = "busy";
inline constexpr std::string_view kQueueEdited = "edited";
inline constexpr std::string_view kQueueReordered = "reordered";
inline constexpr std::string_view kQueueRemoved = "removed";
inline constexpr std::string_view kQueueArmed = "armed";

enum class QueueOutcomeValue { kNotQueued, kBusy, kEdited, kReordered, kRemoved, kArmed, kUnknown };
struct QueueOutcome : ValueSet<QueueOutcome, QueueOutcomeValue> {
  using ValueSet::ValueSet;
  using enum QueueOutcomeValue;
  static constexpr std::array kTexts = {
      kQueueNotQueued, kQueueBusy, kQueueEdited, kQueueReordered, kQueueRemoved, kQueueArmed,
  };
};

// The answer to a queue control ("reminder" event of kind "queue_result").
struct QueueResult {
  std::string request_id;
  std::string message_id;
  CommandKind action;
  QueueOutcome outcome;
  std::vector<std::string> order;
  bool operator==(const QueueResult&) const = default;
};
VORN_RECORD(QueueResult, ALWAYS(request_id), ALWAYS(message_id), ALWAYS(action),
            ALWAYS(outcome), OMIT_EMPTY(order));

// Target prefix of a markdown link to a ZIP attachment: [label](vorn-archive:arc_...).
inline constexpr std::string_view kArchiveScheme = "vorn-archive:";

// The attachment ids a message links to, each once, in order of first link.
std::vector<std::string> ArchiveReferences(std::string_view text);
// The text with every link to id replaced by "<label>: <replacement>"; links
// to other ids are left alone. The label keeps its escapes as written.
std::string ReplaceArchiveReference(std::string_view text, std::string_view id,
                                    std::string_view replacement);

// The message ids of a "reorder_queue" text: one per line, trimmed, blank
// lines dropped, repeats kept.
std::vector<std::string> ParseQueueOrder(std::string_view text);

// The text an agent receives for a message that comes with instructions.
std::string WithInstructions(std::string_view text, std::string_view instructions);

// The automatic compaction threshold, in tokens, for a job's
// auto_compact_tokens: -1 turns it off (0), other values below 1 take the
// default, positive values are used as given.
inline constexpr int64_t kDefaultAutoCompactTokens = 300000;
int64_t AutoCompactThreshold(int64_t auto_compact_tokens);

}  // namespace vorn::protocol
