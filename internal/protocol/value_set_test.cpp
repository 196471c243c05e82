/*
 * Checks that the wire's value sets turn texts into enumerators and back, and keep a text they do
 * not know. One helper walks a full table of known texts through construction and JSON; the other
 * takes a text that must stay unknown. The tests apply both to five sets, then turn to whole
 * records, null and wrongly typed input, and the comparison rules. They share no state, so they
 * can run in any order.
 */
#include "internal/protocol/value_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protocol/events.h"
#include "internal/protocol/job.h"

namespace vorn::protocol {
namespace {

// T cannot be deduced through T::Value, so callers of ExpectKnownTexts must name the set:
// ExpectKnownTexts<PlanStatus>({...}).
template <class T>
using Table = std::vector<std::pair<typename T::Value, std::string_view>>;

// Every enumerator before kUnknown is listed once with its wire text, and
// each text maps to its enumerator and back, in values and in JSON.
template <class T>
void ExpectKnownTexts(const Table<T>& table) {
  // kUnknown comes last, so its number is the count of enumerators before it: with the three rows
  // of PlanStatus it must be 3. A new enumerator fails here until the table gets its row.
  EXPECT_EQ(table.size(), static_cast<size_t>(T::Value::kUnknown)) << "every enumerator has a row";
  for (const auto& [value, text] : table) {
    const T from_text(text);
    EXPECT_EQ(from_text.value(), value) << text;
    EXPECT_TRUE(from_text.Valid()) << text;
    EXPECT_EQ(T(value).text(), text);
    EXPECT_EQ(T(value), from_text) << text;
    // Adding quotes is enough to build the expected JSON because no known text holds a character
    // that needs escaping.
    EXPECT_EQ(base::ToJSON(T(value)), "\"" + std::string(text) + "\"");
    auto decoded = base::FromJSON<T>("\"" + std::string(text) + "\"");
    // A failed ASSERT returns from this helper only: the table's remaining rows are skipped, but
    // the calling test goes on.
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(decoded->value(), value) << text;
  }
}

// For an unknown value text() must return the kept copy, since kUnknown has no entry in kTexts to
// look up.
template <class T>
void ExpectUnknown(std::string_view text) {
  const T v(text);
  EXPECT_FALSE(v.Valid()) << text;
  EXPECT_EQ(v.value(), T::Value::kUnknown) << text;
  EXPECT_EQ(v.text(), text);
}

TEST(ValueSetTest, CommandKindTexts) {
  ExpectKnownTexts<CommandKind>({
      {CommandKind::kMessage, "message"},
      {CommandKind::kSendNow, "send_now"},
      {CommandKind::kStartAnyway, "start_anyway"},
      {CommandKind::kForkSession, "fork_session"},
      {CommandKind::kCancel, "cancel"},
      {CommandKind::kCleanup, "cleanup"},
      {CommandKind::kUnqueue, "unqueue"},
      {CommandKind::kRewind, "rewind"},
      {CommandKind::kResolve, "resolve"},
      {CommandKind::kFixCI, "fix_ci"},
      {CommandKind::kCompact, "compact"},
      {CommandKind::kHistory, "history"},
      {CommandKind::kImport, "import"},
      {CommandKind::kSync, "sync"},
      {CommandKind::kDraft, "draft"},
      {CommandKind::kMerge, "merge"},
      {CommandKind::kReady, "ready"},
      {CommandKind::kPublish, "publish"},
      {CommandKind::kClosePR, "close_pr"},
      {CommandKind::kAutoMerge, "auto_merge"},
      {CommandKind::kCancelAutoMerge, "cancel_auto_merge"},
      {CommandKind::kEditQueued, "edit_queued"},
      {CommandKind::kReorderQueue, "reorder_queue"},
  });
  // Near misses: the lookup compares whole texts, so neither a capital letter nor a trailing space
  // is forgiven.
  for (auto text : {"", "Message", "close", "queue", "message "}) ExpectUnknown<CommandKind>(text);
}

TEST(ValueSetTest, EventTypeTexts) {
  ExpectKnownTexts<EventType>({
      {EventType::kUser, "user"},
      {EventType::kAssistant, "assistant"},
      {EventType::kLog, "log"},
      {EventType::kTool, "tool"},
      {EventType::kStatus, "status"},
      {EventType::kError, "error"},
      {EventType::kReminder, "reminder"},
      {EventType::kContext, "context"},
      {EventType::kDiff, "diff"},
      {EventType::kPR, "pr"},
      {EventType::kMerged, "merged"},
      {EventType::kGit, "git"},
      {EventType::kImage, "image"},
      {EventType::kHistory, "history"},
      {EventType::kRewound, "rewound"},
      {EventType::kTitle, "title"},
      {EventType::kSuggestion, "suggestion"},
      {EventType::kTriage, "triage"},
      {EventType::kBacklogImport, "backlog_import"},
      {EventType::kPluginDraft, "plugin_draft"},
      {EventType::kDelivery, "delivery"},
      {EventType::kPlan, "plan"},
      {EventType::kCommands, "commands"},
  });
  for (auto text : {"", "command", "PR", "job.event"}) ExpectUnknown<EventType>(text);
}

TEST(ValueSetTest, JobStatusTexts) {
  ExpectKnownTexts<JobStatus>({
      {JobStatus::kRunning, "running"},
      {JobStatus::kAwaitingInput, "awaiting_input"},
      {JobStatus::kDone, "done"},
      {JobStatus::kFailed, "failed"},
      {JobStatus::kCancelled, "cancelled"},
      {JobStatus::kQueued, "queued"},
  });
  // "canceled" with one l is not the wire's "cancelled" and must not be mapped to it.
  for (auto text : {"", "canceled", "Done", "paused"}) ExpectUnknown<JobStatus>(text);
}

TEST(ValueSetTest, QueueOutcomeAndPlanStatusTexts) {
  ExpectKnownTexts<QueueOutcome>({
      {QueueOutcome::kNotQueued, "not_queued"},
      {QueueOutcome::kBusy, "busy"},
      {QueueOutcome::kEdited, "edited"},
      {QueueOutcome::kReordered, "reordered"},
      {QueueOutcome::kRemoved, "removed"},
      {QueueOutcome::kArmed, "armed"},
  });
  // "queued" is known to JobStatus but not here: each set looks only in its own texts. The same
  // goes for "done" and PlanStatus below.
  ExpectUnknown<QueueOutcome>("queued");
  ExpectKnownTexts<PlanStatus>({
      {PlanStatus::kPending, "pending"},
      {PlanStatus::kInProgress, "in_progress"},
      {PlanStatus::kCompleted, "completed"},
  });
  ExpectUnknown<PlanStatus>("done");
}

// A value this build does not know (a newer service's) must reach the other
// side exactly as it came, wherever a record carries it.
TEST(ValueSetTest, UnknownTextsPassThroughRecordsUnchanged) {
  const std::string cases[] = {
      R"({"job":{"id":"job_a","runner_id":"r","repo":"web","cli":"claude","prompt":"p",)"
      R"("status":"paused","created_by":"u","created_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"},"command":{"kind":"summon_\u003cbot\u003e"},"next_seq":3})",
      R"({"job_id":"job_a","seq":4,"type":"telemetry","payload":{"x":1}})",
      R"({"status":"Stätus mit Ümlaut"})",
      R"({"request_id":"q","message_id":"m","action":"pin","outcome":"pinned"})",
      R"({"items":[{"text":"t","status":"blocked"},{"text":"u","status":"completed"}]})",
  };
  // The pointer is null and never read; it only lets the compiler deduce T. On failure the error
  // message is returned in place of the JSON, so the mismatch that gtest prints shows the reason.
  auto round_trip = []<class T>(const std::string& in, T*) -> std::string {
    auto decoded = base::FromJSON<T>(in);
    if (!decoded) return decoded.error().Message();
    auto encoded = base::ToJSON(*decoded);
    return encoded ? *encoded : encoded.error().Message();
  };
  EXPECT_EQ(round_trip(cases[0], static_cast<JobCommandFrame*>(nullptr)), cases[0]);
  EXPECT_EQ(round_trip(cases[1], static_cast<JobEvent*>(nullptr)), cases[1]);
  EXPECT_EQ(round_trip(cases[2], static_cast<StatusPayload*>(nullptr)), cases[2]);
  EXPECT_EQ(round_trip(cases[3], static_cast<QueueResult*>(nullptr)), cases[3]);
  EXPECT_EQ(round_trip(cases[4], static_cast<PlanPayload*>(nullptr)), cases[4]);

  // Equal JSON does not show what the record holds in between, so the decoded fields are looked at
  // too: the escapes are undone and both values report themselves as unknown.
  auto frame = base::FromJSON<JobCommandFrame>(cases[0]).value();
  EXPECT_EQ(frame.command.kind, "summon_<bot>");
  EXPECT_FALSE(frame.command.kind.Valid());
  EXPECT_EQ(frame.job.status, "paused");
  EXPECT_FALSE(frame.job.status.Valid());
}

TEST(ValueSetTest, DecodingTakesStringsOnly) {
  auto wrong = base::FromJSON<JobCommand>(R"({"kind":5})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("kind"), std::string::npos) << wrong.error().Message();

  // null leaves the value as it was, like a string's.
  JobCommand command{.kind = CommandKind::kMerge};
  // The same command is decoded into three times, so each step starts from what the one before
  // left: kMerge, still kMerge after null, then "zap", then kMerge again.
  ASSERT_TRUE(base::FromJSONInto(R"({"kind":null})", command));
  EXPECT_EQ(command.kind, CommandKind::kMerge);
  ASSERT_TRUE(base::FromJSONInto(R"({"kind":"zap"})", command));
  EXPECT_EQ(command.kind, "zap");
  ASSERT_TRUE(base::FromJSONInto(R"({"kind":"merge"})", command));
  EXPECT_EQ(command.kind, CommandKind::kMerge) << "an unknown text left behind must not stick";
  EXPECT_EQ(base::ToJSON(command), R"({"kind":"merge"})");
}

TEST(ValueSetTest, EqualityAndText) {
  const CommandKind merge = "merge";
  const CommandKind zap = std::string("zap");
  EXPECT_TRUE(merge == CommandKind::kMerge);
  EXPECT_TRUE(merge == "merge");
  EXPECT_TRUE("merge" == merge);
  EXPECT_TRUE(merge == kCommandMerge);
  EXPECT_TRUE(merge != "zap");
  EXPECT_TRUE(merge != CommandKind::kDraft);
  EXPECT_TRUE(zap == CommandKind("zap"));
  // Both hold kUnknown, so only the kept texts tell them apart. Equality is therefore not
  // transitive: zap and zip each equal kUnknown but not each other.
  EXPECT_TRUE(zap != CommandKind("zip")) << "unknown values differ by their text";
  EXPECT_TRUE(zap == CommandKind::kUnknown) << "an enumerator compares the value alone";
  // The empty text is in no table, so it ends up as kUnknown with nothing kept, the same state as
  // a default-constructed value.
  EXPECT_TRUE(CommandKind() == CommandKind(""));
  EXPECT_TRUE(CommandKind() == CommandKind::kUnknown);
  EXPECT_EQ(CommandKind().text(), "");

  // The view points into the text zap keeps, so it must not outlive zap.
  const std::string_view as_view = zap;
  EXPECT_EQ(as_view, "zap");
  // Formatting goes through format_as, which takes the set type, hence the bare enumerator is
  // wrapped in EventType first.
  EXPECT_EQ(fmt::format("a {} event", EventType(EventType::kPR)), "a pr event");
  EXPECT_EQ(fmt::format("{}/{}", EventType("x-new"), JobStatus(JobStatus::kAwaitingInput)),
            "x-new/awaiting_input");
}

}  // namespace
}  // namespace vorn::protocol
