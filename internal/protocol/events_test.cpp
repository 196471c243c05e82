/*
 * Pins down, by expected values, how a job's events fold into a delivery summary, how changed
 * paths become area names, how single payloads are read, and which JSON the event records write.
 * Events are built from raw payload text, so malformed or wrongly typed payloads go through the
 * same path as good ones. The order of events inside each list matters: a diff before a merge and
 * a diff after it give different summaries. The record tests compare whole JSON strings, so key
 * order and the choice between a missing key, null and an empty value are part of the contract.
 */
#include "internal/protocol/events.h"

#include <gtest/gtest.h>

namespace vorn::protocol {
namespace {

using base::ToJSON;
using Strings = std::vector<std::string>;

// The job id and seq are the same for each event built here, so position in the vector is the only
// order a test expresses. The payload is stored as unparsed text. Leaving out the time gives the
// zero time, which the summary treats as no merge time at all.
JobEvent Ev(std::string_view type, std::string payload, base::Time at = {}) {
  return JobEvent{.job_id = "job_a", .seq = 1, .type = std::string(type), .payload = {std::move(payload)},
                  .at = at};
}

// A closed pull request is recognised from the text of a "log" event, and only when the phrase
// starts the text. The address in it differs from the one in pr_open, so the closed case also
// shows that the summary's url comes from the "pr" event.
const std::string kClosedLog =
    R"({"text":"pull request closed on GitHub without merging: https://gh/o/r/pull/1"})";

TEST(JobDeliveryTest, Summaries) {
  const base::Time merged_at = base::ParseRFC3339("2025-05-06T07:08:09Z").value();
  // Draft, conflicts and ci are all set so that the cases can show which summaries keep them:
  // "open" does, "closed" and "merged" do not.
  const auto pr_open = Ev("pr", R"({"url":"https://gh/pr/1","opened":true,"draft":true,"conflicts":true,"ci":"failing"})");
  const auto pr_compare = Ev("pr", R"({"url":"https://gh/compare","opened":false})");
  // The totals equal the sums over the changes (1 + 9 insertions, 0 + 3 deletions). README.md lies
  // at the top level and yields no area, which is why the expected areas hold just "src".
  const auto diff = Ev("diff", R"({"files":2,"insertions":10,"deletions":3,"changes":[)"
                               R"({"path":"src/a.go","insertions":1,"deletions":0},)"
                               R"({"path":"README.md","insertions":9,"deletions":3}]})");
  // This payload has its own url, so a merge can be summarised with no "pr" event before it. The
  // merge time is taken from the event, since the payload holds none.
  const auto merged = Ev("merged", R"({"method":"squash","url":"https://gh/pr/1","base":"main","local_updated":true})",
                         merged_at);
  struct Case {
    std::string name;
    std::vector<JobEvent> events;
    JobDelivery want;
  };
  const JobDelivery open{.kind = "open", .url = "https://gh/pr/1", .draft = true, .conflicts = true,
                         .ci = "failing", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}};
  const JobDelivery closed{.kind = "closed", .url = "https://gh/pr/1", .files = 2, .insertions = 10,
                           .deletions = 3, .areas = {"src"}};
  // Each row lists events in log order. A diff that follows a merge starts new unmerged work:
  // pr_open, merged, diff gives "open", while pr_open, diff, merged gives "merged" with the diff's
  // counts kept. An open pull request with no diff still counts as "none", whereas a merge needs
  // no diff. A payload of the wrong type, such as "opened":"yes" or "base":1, leaves the state as
  // it was before that event.
  const Case cases[] = {
      {"nothing", {}, {.kind = "none"}},
      {"open pull request without a diff", {pr_open}, {.kind = "none"}},
      {"diff only", {diff}, {.kind = "unpublished", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
      {"compare", {pr_compare, diff},
       {.kind = "compare", .url = "https://gh/compare", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
      {"open", {diff, pr_open}, open},
      {"closed", {pr_open, Ev("log", kClosedLog), diff}, closed},
      {"reopened by a later pull request", {pr_open, Ev("log", kClosedLog), diff, pr_open}, open},
      {"other log lines do not close", {pr_open, Ev("log", R"({"text":"pushed"})"), diff}, open},
      {"closed test needs the prefix at the start",
       {pr_open, Ev("log", R"({"text":"note: pull request closed on GitHub without merging: x"})"), diff}, open},
      {"closed after compare is still compare", {pr_compare, Ev("log", kClosedLog), diff},
       {.kind = "compare", .url = "https://gh/compare", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
      {"undecodable pull request keeps the earlier one",
       {pr_open, Ev("pr", R"({"url":"https://gh/other","opened":"yes"})"), diff}, open},
      {"merged alone", {merged}, {.kind = "merged", .url = "https://gh/pr/1", .merged_at = merged_at}},
      {"merged after a diff", {pr_open, diff, merged},
       {.kind = "merged", .url = "https://gh/pr/1", .merged_at = merged_at, .files = 2, .insertions = 10,
        .deletions = 3, .areas = {"src"}}},
      {"merged without a time", {Ev("merged", R"({"method":"merge","base":"main","local_updated":false})")},
       {.kind = "merged"}},
      {"a later diff forgets the merge", {pr_open, merged, diff}, open},
      {"a later diff forgets the merge without a pull request", {merged, diff},
       {.kind = "unpublished", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
      {"undecodable merge is passed over", {diff, Ev("merged", R"({"base":1})", merged_at)},
       {.kind = "unpublished", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
      {"other events are passed over", {Ev("status", R"({"status":"done"})"), diff, Ev("tool", "{}")},
       {.kind = "unpublished", .files = 2, .insertions = 10, .deletions = 3, .areas = {"src"}}},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(JobDeliveryOf(c.events), c.want) << c.name;
}

TEST(JobDeliveryTest, LaterDiffsDecodeOverEarlierOnes) {
  // The second diff replaces the three totals but has no "changes" key, so the paths of the first
  // survive and the areas stay "a" and "b". The third is not JSON and must leave files at 7 and
  // insertions at 8.
  const std::vector<JobEvent> events = {
      Ev("diff", R"({"files":2,"insertions":5,"deletions":1,"changes":[{"path":"a/x.go","insertions":5,"deletions":1},)"
                 R"({"path":"b/y.go","insertions":0,"deletions":0}]})"),
      Ev("diff", R"({"files":7,"insertions":8,"deletions":0})"),
      Ev("diff", "not json"),
  };
  const JobDelivery got = JobDeliveryOf(events);
  EXPECT_EQ(got, (JobDelivery{.kind = "unpublished", .files = 7, .insertions = 8, .areas = {"a", "b"}}));
  // Deletions went from 1 to 0, and a zero count is omitted, so the key disappears from the JSON.
  EXPECT_EQ(ToJSON(got), R"({"kind":"unpublished","files":7,"insertions":8,"areas":["a","b"]})");
}

TEST(JobDeliveryTest, AffectsJobDelivery) {
  // For "pr" the type alone decides, even when the payload cannot be decoded. A "log" event must
  // also carry the closing text, and that same text under "assistant" does not count.
  EXPECT_TRUE(AffectsJobDelivery(Ev("pr", "garbage")));
  EXPECT_TRUE(AffectsJobDelivery(Ev("diff", "{}")));
  EXPECT_TRUE(AffectsJobDelivery(Ev("merged", "{}")));
  EXPECT_TRUE(AffectsJobDelivery(Ev("log", kClosedLog)));
  EXPECT_FALSE(AffectsJobDelivery(Ev("log", R"({"text":"pushed"})")));
  EXPECT_FALSE(AffectsJobDelivery(Ev("assistant", kClosedLog)));
  EXPECT_FALSE(AffectsJobDelivery(Ev("status", R"({"status":"done"})")));
}

TEST(AreasTest, AreasOf) {
  // Thirteen distinct folders exceed the limit on areas, and each list collapses differently. The
  // first still has thirteen names at depth one, so nothing is returned. The second shrinks to "a"
  // at depth one. The third has thirteen names at depths four and three but a single one at depth
  // two, so "p/q" is kept rather than the shorter "p".
  Strings thirteen_top, thirteen_under_a, thirteen_under_pq;
  for (int i = 1; i <= 13; ++i) {
    thirteen_top.push_back("d" + std::to_string(i) + "/f.go");
    thirteen_under_a.push_back("a/" + std::to_string(i) + "/f.go");
    thirteen_under_pq.push_back("p/q/r" + std::to_string(i) + "/s/f.go");
  }
  struct Case {
    std::string name;
    Strings paths;
    Strings want;
  };
  // Paths are trimmed, backslashes become slashes, and dot segments are resolved before the folder
  // is taken: "z/../docs/r.md" gives "docs", while "a/../../b/c" climbs out of the worktree and is
  // dropped. An area is the folder holding the file, cut to five levels, without its parents
  // added. Sorting by bytes puts "B" before "a".
  const Case cases[] = {
      {"top-level files add nothing", {"src/a.go", "src/b/c.go", "README.md"}, {"src", "src/b"}},
      {"outside the worktree", {" ..\\x\\y.go  "}, {}},
      {"rooted and climbing paths", {"/etc/x", "a/../../b/c", "..", ".", "/", ""}, {}},
      {"cleaned first", {"./src/./x.go", "src//lib/y.go", "web\\ui\\a.tsx", "z/../docs/r.md"},
       {"docs", "src", "src/lib", "web/ui"}},
      {"deepest five levels", {"a/b/c/d/e/f/g.go"}, {"a/b/c/d/e"}},
      {"sorted by bytes and distinct", {"b/x", "B/x", "a/y", "b/z"}, {"B", "a", "b"}},
      {"too many top-level folders", thirteen_top, {}},
      {"falls back to depth one", thirteen_under_a, {"a"}},
      {"falls back to depth two", thirteen_under_pq, {"p/q"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AreasOf(c.paths), c.want) << c.name;
}

TEST(EventReadersTest, StatusOf) {
  EXPECT_EQ(StatusOf(Ev("status", R"({"status":"running","message_ids":["m1"]})")), "running");
  EXPECT_EQ(StatusOf(Ev("status", R"({"status":"queued"})")), "queued");
  // An empty status is treated like a missing one, so callers get nullopt instead of an empty
  // text. The last check shows that the event type is tested too: a "log" payload with a valid
  // status is ignored.
  EXPECT_EQ(StatusOf(Ev("status", R"({"status":""})")), std::nullopt);
  EXPECT_EQ(StatusOf(Ev("status", R"({"status":7})")), std::nullopt);
  EXPECT_EQ(StatusOf(Ev("status", "")), std::nullopt);
  EXPECT_EQ(StatusOf(Ev("log", R"({"status":"done"})")), std::nullopt);
}

TEST(EventReadersTest, DeliveryActionOf) {
  for (auto kind : {"draft", "merge", "ready", "fix_ci", "publish", "resolve", "close_pr", "auto_merge"}) {
    EXPECT_EQ(DeliveryActionOf(kind), kind);
  }
  // These kinds must not count as delivery actions. Note that "cancel_auto_merge" is excluded
  // although "auto_merge" is included.
  for (auto kind : {"sync", "message", "cancel_auto_merge", "cleanup", ""}) {
    EXPECT_EQ(DeliveryActionOf(kind), std::nullopt) << kind;
  }
}

TEST(EventRecordsTest, EmptyRecordsWriteTheirFixedKeys) {
  // A default record shows which keys are written regardless of value. An empty payload becomes
  // null, and the zero time is left out here.
  EXPECT_EQ(ToJSON(JobEvent{}), R"({"job_id":"","seq":0,"type":"","payload":null})");
  EXPECT_EQ(ToJSON(TextPayload{}), R"({"text":""})");
  EXPECT_EQ(ToJSON(ToolPayload{}), R"({"name":""})");
  EXPECT_EQ(ToJSON(StatusPayload{}), R"({"status":""})");
  // An optional list has three forms to keep apart: unset message_ids drop the key, as in the
  // check above, while a set but empty list writes [].
  EXPECT_EQ(ToJSON(StatusPayload{.status = "running", .message_ids = Strings{}}),
            R"({"status":"running","message_ids":[]})");
  EXPECT_EQ(ToJSON(ErrorPayload{}), R"({"message":""})");
  EXPECT_EQ(ToJSON(ReminderPayload{}), R"({"kind":"","text":""})");
  EXPECT_EQ(ToJSON(ContextPayload{}), R"({"used_tokens":0})");
  EXPECT_EQ(ToJSON(DiffPayload{}), R"({"files":0,"insertions":0,"deletions":0})");
  // Unlike DiffPayload, whose unset changes are omitted, TurnDiff writes them as null.
  EXPECT_EQ(ToJSON(TurnDiff{}), R"({"files":0,"insertions":0,"deletions":0,"changes":null})");
  EXPECT_EQ(ToJSON(FileChange{}), R"({"path":"","insertions":0,"deletions":0})");
  // A commit's time is written even when zero, and the zero time prints as the first instant of
  // year 1.
  EXPECT_EQ(ToJSON(Commit{}), R"({"sha":"","subject":"","author":"","at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJSON(PRPayload{}), R"({"url":"","opened":false})");
  EXPECT_EQ(ToJSON(MergedPayload{}), R"({"method":"","base":"","local_updated":false})");
  EXPECT_EQ(ToJSON(GitPayload{}), R"({"head":"","published":false})");
  EXPECT_EQ(ToJSON(GitActivity{}), R"({})");
  EXPECT_EQ(ToJSON(ImagePayload{}), R"({"media_type":"","data":"","path":""})");
  EXPECT_EQ(ToJSON(HistoryPayload{}), R"({"part":0,"parts":0,"dropped":0,"items":null})");
  EXPECT_EQ(ToJSON(HistoryItem{}), R"({"kind":""})");
  EXPECT_EQ(ToJSON(RewoundPayload{}), R"({"to":0})");
  EXPECT_EQ(ToJSON(TitlePayload{}), R"({"title":""})");
  EXPECT_EQ(ToJSON(SuggestionPayload{}), R"({"text":""})");
  EXPECT_EQ(ToJSON(PluginDraftPayload{}), R"({"file":"","digest":""})");
  EXPECT_EQ(ToJSON(DeliveryPayload{}), R"({"action":"","stage":""})");
  // Unset items give null and an empty plan gives [], so a reader can tell the two apart.
  EXPECT_EQ(ToJSON(PlanPayload{}), R"({"items":null})");
  EXPECT_EQ(ToJSON(PlanPayload{.items = std::vector<PlanItem>{}}), R"({"items":[]})");
  EXPECT_EQ(ToJSON(PlanItem{}), R"({"text":"","status":""})");
  EXPECT_EQ(ToJSON(CommandsPayload{}), R"({"commands":null})");
  EXPECT_EQ(ToJSON(SlashCommand{}), R"({"name":"","kind":"","source":""})");
}

TEST(EventRecordsTest, FilledRecordsKeepTableOrder) {
  const base::Time at = base::ParseRFC3339("2025-03-01T09:30:00.25Z").value();
  // Most records here are filled by position, so reordering the struct fields breaks these tests
  // or silently swaps values of the same type. The payload text is embedded as JSON, not as a
  // quoted string, and the fraction .25 is written without trailing zeros.
  EXPECT_EQ(ToJSON(JobEvent{"j", 3, "log", {R"({"text":"x"})"}, at}),
            R"({"job_id":"j","seq":3,"type":"log","payload":{"text":"x"},"at":"2025-03-01T09:30:00.25Z"})");
  EXPECT_EQ(ToJSON(TextPayload{"hi", "m1", true, 2, {"i1", "i2"}}),
            R"({"text":"hi","message_id":"m1","queued":true,"images":2,"image_ids":["i1","i2"]})");
  // The queue result's order list is empty, so its object ends after "outcome".
  EXPECT_EQ(ToJSON(ReminderPayload{"queue_result", "t", QueueResult{"r", "m", "unqueue", "removed", {}},
                                   "m1", 17, "pol"}),
            R"({"kind":"queue_result","text":"t","queue":{"request_id":"r","message_id":"m","action":"unqueue",)"
            R"("outcome":"removed"},"message_id":"m1","issued_at":17,"policy":"pol"})");
  EXPECT_EQ(ToJSON(ContextPayload{1, 2, true, 3}),
            R"({"used_tokens":1,"window_tokens":2,"compacted":true,"before_tokens":3})");

  // The same change and commit texts are spliced into several expectations below, so nested
  // records must serialize exactly as they would on their own.
  const FileChange change{"a.go", 1, 2, true, "@@", true};
  const std::string change_json =
      R"({"path":"a.go","insertions":1,"deletions":2,"binary":true,"patch":"@@","cut":true})";
  const std::string commit_json = R"({"sha":"abc","subject":"s","author":"me","at":"2025-03-01T09:30:00.25Z"})";
  EXPECT_EQ(ToJSON(DiffPayload{4, 5, 6, "agent/x", "main", {{"abc", "s", "me", at}}, {change},
                               TurnDiff{1, 1, 2, std::vector<FileChange>{change}}}),
            R"({"files":4,"insertions":5,"deletions":6,"branch":"agent/x","base":"main","commits":[)" +
                commit_json + R"(],"changes":[)" + change_json + R"(],"turn":{"files":1,"insertions":1,)"
                R"("deletions":2,"changes":[)" + change_json + "]}}");
  EXPECT_EQ(ToJSON(PRPayload{"u", "b", true, true, true, "passing", {"lint"}, true}),
            R"({"url":"u","branch":"b","opened":true,"draft":true,"conflicts":true,"ci":"passing",)"
            R"("failed_checks":["lint"],"auto_merge":true})");
  EXPECT_EQ(ToJSON(MergedPayload{"squash", "u", "main", true, "n", "b"}),
            R"({"method":"squash","url":"u","base":"main","local_updated":true,"note":"n","branch":"b"})");
  // The commits nested under "agent" use the same form as those of a diff, so commit_json serves
  // both.
  EXPECT_EQ(ToJSON(GitPayload{"b", true, "h", "s", "origin/b", 1, 2, 3, true,
                              GitActivity{"f", {{"abc", "s", "me", at}}, true, true, {"git push"}}}),
            R"({"branch":"b","detached":true,"head":"h","subject":"s","upstream":"origin/b","ahead":1,)"
            R"("behind":2,"dirty":3,"published":true,"agent":{"from":"f","commits":[)" + commit_json +
                R"(],"rewrote":true,"pushed":true,"commands":["git push"]}})");
  EXPECT_EQ(ToJSON(ImagePayload{"image/png", "AA==", "/tmp/a.png", "c", 1, 2, 3}),
            R"({"media_type":"image/png","data":"AA==","path":"/tmp/a.png","caption":"c","size":1,"width":2,"height":3})");
  EXPECT_EQ(ToJSON(HistoryPayload{1, 2, 3, std::vector<HistoryItem>{{"tool", "t", "Bash"}}, true}),
            R"({"part":1,"parts":2,"dropped":3,"items":[{"kind":"tool","text":"t","name":"Bash"}],"latest":true})");
  EXPECT_EQ(ToJSON(RewoundPayload{4, "back"}), R"({"to":4,"text":"back"})");
  EXPECT_EQ(ToJSON(PluginDraftPayload{.file = "f", .digest = "sha256:x", .error = "e", .blocked = "b"}),
            R"({"file":"f","digest":"sha256:x","error":"e","blocked":"b"})");
  EXPECT_EQ(ToJSON(DeliveryPayload{"merge", "started", "t"}), R"({"action":"merge","stage":"started","text":"t"})");
  EXPECT_EQ(ToJSON(SlashCommand{"review", "d", "skill", "project"}),
            R"({"name":"review","description":"d","kind":"skill","source":"project"})");
}

}  // namespace
}  // namespace vorn::protocol
