// Job events: the numbered stream a job shows in the console, the event
// types with the payload record of each, plan statuses, and the pure readers
// of an event list (status, delivery summary, areas of a change). Job
// statuses are in job.h, with the Job that carries one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::protocol {

// Event types (the texts of EventType, in the order of its enum), with the
// payload record each carries.
inline constexpr std::string_view kEventUser = "user";                     // TextPayload
inline constexpr std::string_view kEventAssistant = "assistant";           // TextPayload
inline constexpr std::string_view kEventLog = "log";                       // TextPayload
inline constexpr std::string_view kEventTool = "tool";                     // ToolPayload
inline constexpr std::string_view kEventStatus = "status";                 // StatusPayload
inline constexpr std::string_view kEventError = "error";                   // ErrorPayload
inline constexpr std::string_view kEventReminder = "reminder";             // ReminderPayload
inline constexpr std::string_view kEventContext = "context";               // ContextPayload
inline constexpr std::string_view kEventDiff = "diff";                     // DiffPayload
inline constexpr std::string_view kEventPR = "pr";                         // PRPayload
inline constexpr std::string_view kEventMerged = "merged";                 // MergedPayload
inline constexpr std::string_view kEventGit = "git";                       // GitPayload
inline constexpr std::string_view kEventImage = "image";                   // ImagePayload
inline constexpr std::string_view kEventHistory = "history";               // HistoryPayload
inline constexpr std::string_view kEventRewound = "rewound";               // RewoundPayload
inline constexpr std::string_view kEventTitle = "title";                   // TitlePayload
inline constexpr std::string_view kEventSuggestion = "suggestion";         // SuggestionPayload
inline constexpr std::string_view kEventTriage = "triage";                 // TriagePayload
inline constexpr std::string_view kEventBacklogImport = "backlog_import";  // BacklogImportPayload
inline constexpr std::string_view kEventPluginDraft = "plugin_draft";      // PluginDraftPayload
inline constexpr std::string_view kEventDelivery = "delivery";             // DeliveryPayload
inline constexpr std::string_view kEventPlan = "plan";                     // PlanPayload
inline constexpr std::string_view kEventCommands = "commands";             // CommandsPayload

// What a job event is; selects its payload record.
enum class EventTypeValue {
  kUser, kAssistant, kLog, kTool, kStatus, kError, kReminder, kContext, kDiff, kPR, kMerged, kGit,
  kImage, kHistory, kRewound, kTitle, kSuggestion, kTriage, kBacklogImport, kPluginDraft,
  kDelivery, kPlan, kCommands,
  kUnknown,
};
struct EventType : ValueSet<EventType, EventTypeValue> {
  using ValueSet::ValueSet;
  using enum EventTypeValue;
  static constexpr std::array kTexts = {
      kEventUser, kEventAssistant, kEventLog, kEventTool, kEventStatus, kEventError, kEventReminder,
      kEventContext, kEventDiff, kEventPR, kEventMerged, kEventGit, kEventImage, kEventHistory,
      kEventRewound, kEventTitle, kEventSuggestion, kEventTriage, kEventBacklogImport,
      kEventPluginDraft, kEventDelivery, kEventPlan, kEventCommands,
  };
};

// One job event. payload holds the encoded payload record of type.
struct JobEvent {
  std::string job_id;
  int64_t seq = 0;
  EventType type;
  base::RawJSON payload;
  base::Time at;
  bool operator==(const JobEvent&) const = default;
};
VORN_RECORD(JobEvent, ALWAYS(job_id), ALWAYS(seq), ALWAYS(type), ALWAYS(payload), OMIT_EMPTY(at));

// Payload of "user", "assistant" and "log".
struct TextPayload {
  std::string text;
  std::string message_id;
  bool queued = false;
  int64_t images = 0;
  std::vector<std::string> image_ids;
  bool operator==(const TextPayload&) const = default;
};
VORN_RECORD(TextPayload, ALWAYS(text), OMIT_EMPTY(message_id), OMIT_EMPTY(queued),
            OMIT_EMPTY(images), OMIT_EMPTY(image_ids));

struct ToolPayload {
  std::string name;
  std::string detail;
  bool background = false;
  bool operator==(const ToolPayload&) const = default;
};
VORN_RECORD(ToolPayload, ALWAYS(name), OMIT_EMPTY(detail), OMIT_EMPTY(background));

struct StatusPayload {
  JobStatus status;
  std::string reason;
  // Present (possibly empty) on the "running" status of a turn.
  std::optional<std::vector<std::string>> message_ids;
  std::optional<SignIn> sign_in;
  bool operator==(const StatusPayload&) const = default;
};
VORN_RECORD(StatusPayload, ALWAYS(status), OMIT_EMPTY(reason), OMIT_EMPTY(message_ids),
            OMIT_EMPTY(sign_in));

struct ErrorPayload {
  std::string message;
  bool operator==(const ErrorPayload&) const = default;
};
VORN_RECORD(ErrorPayload, ALWAYS(message));

// Kinds of "reminder" notes written by the job engine and delivery pipeline.
inline constexpr std::string_view kReminderQueueResult = "queue_result";
inline constexpr std::string_view kReminderUnqueued = "unqueued";
inline constexpr std::string_view kReminderInterrupted = "interrupted";
inline constexpr std::string_view kReminderRestarted = "restarted";
inline constexpr std::string_view kReminderWaitingResources = "waiting_resources";
inline constexpr std::string_view kReminderWaitingRetry = "waiting_retry";
inline constexpr std::string_view kReminderWaitingSession = "waiting_session";
inline constexpr std::string_view kReminderWaitingWorktree = "waiting_worktree";
inline constexpr std::string_view kReminderFixingCI = "fixing_ci";
inline constexpr std::string_view kReminderCIFixStopped = "ci_fix_stopped";
inline constexpr std::string_view kReminderResolving = "resolving";
inline constexpr std::string_view kReminderLinked = "linked";

struct ReminderPayload {
  std::string kind;
  std::string text;
  std::optional<QueueResult> queue;
  std::string message_id;
  int64_t issued_at = 0;
  std::string policy;
  bool operator==(const ReminderPayload&) const = default;
};
VORN_RECORD(ReminderPayload, ALWAYS(kind), ALWAYS(text), OMIT_EMPTY(queue),
            OMIT_EMPTY(message_id), OMIT_EMPTY(issued_at), OMIT_EMPTY(policy));

struct ContextPayload {
  int64_t used_tokens = 0;
  int64_t window_tokens = 0;
  bool compacted = false;
  int64_t before_tokens = 0;
  bool operator==(const ContextPayload&) const = default;
};
VORN_RECORD(ContextPayload, ALWAYS(used_tokens), OMIT_EMPTY(window_tokens),
            OMIT_EMPTY(compacted), OMIT_EMPTY(before_tokens));

struct FileChange {
  std::string path;  // relative to the worktree
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool binary = false;
  std::string patch;
  bool cut = false;  // patch was shortened
  bool operator==(const FileChange&) const = default;
};
VORN_RECORD(FileChange, ALWAYS(path), ALWAYS(insertions), ALWAYS(deletions), OMIT_EMPTY(binary),
            OMIT_EMPTY(patch), OMIT_EMPTY(cut));

// A commit as events and release records show it.
struct Commit {
  std::string sha;
  std::string subject;
  std::string author;
  base::Time at;
  bool operator==(const Commit&) const = default;
};
VORN_RECORD(Commit, ALWAYS(sha), ALWAYS(subject), ALWAYS(author), ALWAYS(at));

// The changes of the last turn alone.
struct TurnDiff {
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::optional<std::vector<FileChange>> changes;
  bool operator==(const TurnDiff&) const = default;
};
VORN_RECORD(TurnDiff, ALWAYS(files), ALWAYS(insertions), ALWAYS(deletions), ALWAYS(changes));

struct DiffPayload {
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::string branch;
  std::string base;
  std::vector<Commit> commits;
  std::vector<FileChange> changes;
  std::optional<TurnDiff> turn;
  bool operator==(const DiffPayload&) const = default;
};
VORN_RECORD(DiffPayload, ALWAYS(files), ALWAYS(insertions), ALWAYS(deletions), OMIT_EMPTY(branch),
            OMIT_EMPTY(base), OMIT_EMPTY(commits), OMIT_EMPTY(changes), OMIT_EMPTY(turn));

struct PRPayload {
  std::string url;  // the pull request, or a compare address when none is open
  std::string branch;
  bool opened = false;
  bool draft = false;
  bool conflicts = false;
  std::string ci;
  std::vector<std::string> failed_checks;
  bool auto_merge = false;
  bool operator==(const PRPayload&) const = default;
};
VORN_RECORD(PRPayload, ALWAYS(url), OMIT_EMPTY(branch), ALWAYS(opened), OMIT_EMPTY(draft),
            OMIT_EMPTY(conflicts), OMIT_EMPTY(ci), OMIT_EMPTY(failed_checks),
            OMIT_EMPTY(auto_merge));

struct MergedPayload {
  std::string method;
  std::string url;
  std::string base;
  bool local_updated = false;
  std::string note;
  std::string branch;
  bool operator==(const MergedPayload&) const = default;
};
VORN_RECORD(MergedPayload, ALWAYS(method), OMIT_EMPTY(url), ALWAYS(base), ALWAYS(local_updated),
            OMIT_EMPTY(note), OMIT_EMPTY(branch));

// What the agent did with git in one turn.
struct GitActivity {
  std::string from;
  std::vector<Commit> commits;
  bool rewrote = false;
  bool pushed = false;
  std::vector<std::string> commands;
  bool operator==(const GitActivity&) const = default;
};
VORN_RECORD(GitActivity, OMIT_EMPTY(from), OMIT_EMPTY(commits), OMIT_EMPTY(rewrote),
            OMIT_EMPTY(pushed), OMIT_EMPTY(commands));

struct GitPayload {
  std::string branch;
  bool detached = false;
  std::string head;
  std::string subject;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  int64_t dirty = 0;
  bool published = false;
  std::optional<GitActivity> agent;
  bool operator==(const GitPayload&) const = default;
};
VORN_RECORD(GitPayload, OMIT_EMPTY(branch), OMIT_EMPTY(detached), ALWAYS(head),
            OMIT_EMPTY(subject), OMIT_EMPTY(upstream), OMIT_EMPTY(ahead), OMIT_EMPTY(behind),
            OMIT_EMPTY(dirty), ALWAYS(published), OMIT_EMPTY(agent));

struct ImagePayload {
  std::string media_type;
  std::string data;  // standard base64
  std::string path;
  std::string caption;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ImagePayload&) const = default;
};
VORN_RECORD(ImagePayload, ALWAYS(media_type), ALWAYS(data), ALWAYS(path), OMIT_EMPTY(caption),
            OMIT_EMPTY(size), OMIT_EMPTY(width), OMIT_EMPTY(height));

struct HistoryItem {
  std::string kind;
  std::string text;
  std::string name;
  bool operator==(const HistoryItem&) const = default;
};
VORN_RECORD(HistoryItem, ALWAYS(kind), OMIT_EMPTY(text), OMIT_EMPTY(name));

// One part of a linked local chat's transcript.
struct HistoryPayload {
  int64_t part = 0;
  int64_t parts = 0;
  int64_t dropped = 0;
  std::optional<std::vector<HistoryItem>> items;
  bool latest = false;
  bool operator==(const HistoryPayload&) const = default;
};
VORN_RECORD(HistoryPayload, ALWAYS(part), ALWAYS(parts), ALWAYS(dropped), ALWAYS(items),
            OMIT_EMPTY(latest));

struct RewoundPayload {
  int64_t to = 0;
  std::string text;
  bool operator==(const RewoundPayload&) const = default;
};
VORN_RECORD(RewoundPayload, ALWAYS(to), OMIT_EMPTY(text));

struct TitlePayload {
  std::string title;
  bool operator==(const TitlePayload&) const = default;
};
VORN_RECORD(TitlePayload, ALWAYS(title));

struct SuggestionPayload {
  std::string text;
  bool operator==(const SuggestionPayload&) const = default;
};
VORN_RECORD(SuggestionPayload, ALWAYS(text));

// A plugin manifest the agent drafted.
struct PluginDraftPayload {
  std::string file;
  std::optional<PluginManifest> manifest;
  std::string digest;
  std::string error;
  std::string blocked;
  bool operator==(const PluginDraftPayload&) const = default;
};
VORN_RECORD(PluginDraftPayload, ALWAYS(file), OMIT_EMPTY(manifest), ALWAYS(digest),
            OMIT_EMPTY(error), OMIT_EMPTY(blocked));

// Stages of a delivery step.
inline constexpr std::string_view kStageStarted = "started";
inline constexpr std::string_view kStageChecking = "checking";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageFailed = "failed";

struct DeliveryPayload {
  std::string action;  // DeliveryActionOf the command
  std::string stage;
  std::string text;
  bool operator==(const DeliveryPayload&) const = default;
};
VORN_RECORD(DeliveryPayload, ALWAYS(action), ALWAYS(stage), OMIT_EMPTY(text));

// The state of one plan item (the texts of PlanStatus, in the order of its
// enum).
inline constexpr std::string_view kPlanPending = "pending";
inline constexpr std::string_view kPlanInProgress = "in_progress";
inline constexpr std::string_view kPlanCompleted = "completed";

enum class PlanStatusValue { kPending, kInProgress, kCompleted, kUnknown };
struct PlanStatus : ValueSet<PlanStatus, PlanStatusValue> {
  using ValueSet::ValueSet;
  using enum PlanStatusValue;
  static constexpr std::array kTexts = {kPlanPending, kPlanInProgress, kPlanCompleted};
};

struct PlanItem {
  std::string text;
  PlanStatus status;
  bool operator==(const PlanItem&) const = default;
};
VORN_RECORD(PlanItem, ALWAYS(text), ALWAYS(status));

struct PlanPayload {
  std::optional<std::vector<PlanItem>> items;
  bool operator==(const PlanPayload&) const = default;
};
VORN_RECORD(PlanPayload, ALWAYS(items));

inline constexpr std::string_view kSlashCommand = "command";
inline constexpr std::string_view kSlashSkill = "skill";

// A slash command or skill of the job's agent.
struct SlashCommand {
  std::string name;
  std::string description;
  std::string kind;  // kSlashCommand or kSlashSkill
  std::string source;
  bool operator==(const SlashCommand&) const = default;
};
VORN_RECORD(SlashCommand, ALWAYS(name), OMIT_EMPTY(description), ALWAYS(kind), ALWAYS(source));

struct CommandsPayload {
  std::optional<std::vector<SlashCommand>> commands;
  bool operator==(const CommandsPayload&) const = default;
};
VORN_RECORD(CommandsPayload, ALWAYS(commands));

// Kinds of JobDelivery.
inline constexpr std::string_view kDeliveryMerged = "merged";
inline constexpr std::string_view kDeliveryClosed = "closed";
inline constexpr std::string_view kDeliveryOpen = "open";
inline constexpr std::string_view kDeliveryCompare = "compare";
inline constexpr std::string_view kDeliveryUnpublished = "unpublished";
inline constexpr std::string_view kDeliveryNone = "none";

// Start of the "log" line the delivery pipeline writes when it finds the pull
// request closed on GitHub.
inline constexpr std::string_view kClosedWithoutMergingPrefix =
    "pull request closed on GitHub without merging: ";

// The status of a "status" event whose payload names one (known or not);
// nullopt for any other event.
std::optional<JobStatus> StatusOf(const JobEvent& event);

// The delivery summary of a job's events, given in order.
JobDelivery JobDeliveryOf(std::span<const JobEvent> events);

// Whether the event can change JobDeliveryOf: "pr", "diff" and "merged"
// events and the "log" line of a pull request closed without merging.
bool AffectsJobDelivery(const JobEvent& event);

// The folders a change lies in, at the deepest level (at most 5) that gives
// no more than 12 of them, sorted; empty when even the top level gives more.
std::vector<std::string> AreasOf(std::span<const std::string> paths);

// The delivery action of a command kind (the kind itself) for the eight
// delivery commands; nullopt for every other kind.
std::optional<std::string> DeliveryActionOf(const CommandKind& kind);

}  // namespace vorn::protocol
