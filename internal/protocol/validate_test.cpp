/*
 * Runs the checks on tables of inputs and expected results, and compares the JSON text of the
 * agent-file records. The loops over the tables use EXPECT_EQ, so a failing row is reported and
 * the remaining rows still run. Results of the list validators are reduced to their message, with
 * empty text for acceptance, which pins both the wording and the order of the checks: changing
 * either in the validators means changing rows here. The tests share helpers but no state.
 */
#include "internal/protocol/validate.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace vorn::protocol {
namespace {

using Strings = std::vector<std::string>;

// Here n counts copies of s, not bytes, so a two-byte character repeated 280 times gives 560
// bytes.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A verdict check: the function, the input and the expected verdict.
struct VerdictCase {
  const char* check;
  bool (*fn)(std::string_view);
  // A std::string with its own length, so that a row can hold a NUL byte and the check still sees
  // what follows it.
  std::string input;
  bool want;
};

// Limits are probed on both sides, for example 30 and 31 bytes for an account, 39 and 40 for a
// repository owner, 512 and 513 for a session path. "src/../api" is refused as an area while
// "a/../b" passes as a session path, because only ValidArea demands the clean form.
TEST(ValidateTest, Verdicts) {
  const VerdictCase cases[] = {
      {"account", ValidAgentAccountName, "a", true},
      {"account", ValidAgentAccountName, "work-2", true},
      {"account", ValidAgentAccountName, Repeat("a", 30), true},
      {"account", ValidAgentAccountName, Repeat("a", 31), false},
      {"account", ValidAgentAccountName, "default", false},
      {"account", ValidAgentAccountName, "-work", false},
      {"account", ValidAgentAccountName, "Work", false},
      {"account", ValidAgentAccountName, "", false},
      {"account", ValidAgentAccountName, "work\n", false},

      {"setup agent", ValidSetupAgent, "claude", true},
      {"setup agent", ValidSetupAgent, "cursor", true},
      {"setup agent", ValidSetupAgent, "echo", false},
      {"setup agent", ValidSetupAgent, "Claude", false},

      {"gcloud", ValidGCloudProject, "my-app-123", true},
      {"gcloud", ValidGCloudProject, "My-app-123", false},
      {"gcloud", ValidGCloudProject, "abcde", false},
      {"gcloud", ValidGCloudProject, "abcdef", true},
      {"gcloud", ValidGCloudProject, "my-app-", false},
      {"gcloud", ValidGCloudProject, "1my-app", false},
      {"gcloud", ValidGCloudProject, "a" + Repeat("b", 29), true},
      {"gcloud", ValidGCloudProject, "a" + Repeat("b", 30), false},

      {"area", ValidArea, "src", true},
      {"area", ValidArea, "src/api", true},
      {"area", ValidArea, "src/", false},
      {"area", ValidArea, "src//api", false},
      {"area", ValidArea, "./src", false},
      {"area", ValidArea, "src/../api", false},
      {"area", ValidArea, ".", false},
      {"area", ValidArea, "..", false},
      {"area", ValidArea, "../x", false},
      {"area", ValidArea, "/src", false},
      {"area", ValidArea, "", false},
      {"area", ValidArea, "src\\api", false},
      {"area", ValidArea, "src\tapi", false},
      {"area", ValidArea, "src\xc2\x85", false},  // U+0085 is a control
      {"area", ValidArea, Repeat("a", 200), true},
      {"area", ValidArea, Repeat("a", 201), false},

      {"repository", ValidRepository, "acme/web", true},
      {"repository", ValidRepository, "a/b.c_d-e", true},
      {"repository", ValidRepository, Repeat("a", 39) + "/x", true},
      {"repository", ValidRepository, Repeat("a", 40) + "/x", false},
      {"repository", ValidRepository, "-acme/web", false},
      {"repository", ValidRepository, "acme/.", false},
      {"repository", ValidRepository, "acme/..", false},
      {"repository", ValidRepository, "acme/web/x", false},
      {"repository", ValidRepository, "acme", false},

      {"git ref", ValidGitRef, "origin/main", true},
      {"git ref", ValidGitRef, "v1.2.3", true},
      {"git ref", ValidGitRef, "-main", false},
      {"git ref", ValidGitRef, "main..dev", false},
      {"git ref", ValidGitRef, "origin//main", false},
      {"git ref", ValidGitRef, "/main", false},
      {"git ref", ValidGitRef, "main/", false},
      {"git ref", ValidGitRef, "main.lock", false},
      {"git ref", ValidGitRef, "main branch", false},
      {"git ref", ValidGitRef, "", false},
      {"git ref", ValidGitRef, Repeat("a", 201), false},

      {"session path", ValidSessionFilePath, "src/a.go", true},
      {"session path", ValidSessionFilePath, "a/../b", true},
      {"session path", ValidSessionFilePath, "", false},
      {"session path", ValidSessionFilePath, "/etc/passwd", false},
      {"session path", ValidSessionFilePath, "\\x", false},
      {"session path", ValidSessionFilePath, "a/../../x", false},
      {"session path", ValidSessionFilePath, "..", false},
      {"session path", ValidSessionFilePath, "a/..", false},
      {"session path", ValidSessionFilePath, std::string("a\0b", 3), false},
      {"session path", ValidSessionFilePath, Repeat("a", 512), true},
      {"session path", ValidSessionFilePath, Repeat("a", 513), false},
  };
  for (const auto& c : cases) {
    // Many rows share a check name, so the input is printed as well to identify the failing one.
    EXPECT_EQ(c.fn(c.input), c.want) << c.check << " of \"" << c.input << "\"";
  }
}

// The rows for no fixes and for an unknown fix both expect an empty list and differ only in the
// verdict, so callers have to look at ok and not at the list alone.
TEST(ValidateTest, NormalizeKnownLists) {
  struct Case {
    const char* name;
    NormalizedList (*fn)(std::span<const std::string>);
    Strings in;
    NormalizedList want;
  };
  const Case cases[] = {
      {"fixes in known order, once", NormalizeAutoFixes, {"fix_ci", "resolve_conflicts", "fix_ci"},
       {{"resolve_conflicts", "fix_ci"}, true}},
      {"unknown fix", NormalizeAutoFixes, {"fix_ci", "merge"}, {{}, false}},
      {"no fixes", NormalizeAutoFixes, {}, {{}, true}},
      {"steps in known order", NormalizeReviewSteps, {"checks", "self_review"},
       {{"self_review", "checks"}, true}},
      {"a fix is not a step", NormalizeReviewSteps, {"fix_ci"}, {{}, false}},
  };
  // Compares list and verdict together through the defaulted operator==, so the order of the list
  // counts.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;
}

TEST(ValidateTest, NormalizeRepositories) {
  Strings many;
  // Gives acme/r0 to acme/r30, one name more than the limit of 30.
  for (int i = 0; i < 31; ++i) many.push_back("acme/r" + std::to_string(i));
  struct Case {
    const char* name;
    Strings in;
    NormalizedList want;
  };
  // In the first row "  Acme/Web.git " becomes "Acme/Web"; "acme/web" then has the same lower-case
  // key and is dropped, so the first spelling stays. An invalid entry discards even the valid ones
  // before it, whereas 31 valid names come back in full with ok false.
  const Case cases[] = {
      {"trimmed, .git dropped, repeat dropped", {"  Acme/Web.git ", "acme/web"},
       {{"Acme/Web"}, true}},
      {"a name ending in slash and full stop", {"acme/web", "acme/."}, {{}, false}},
      {"invalid entry", {"acme/web", "not a repo"}, {{}, false}},
      {"nothing", {}, {{}, true}},
      {"31 distinct names", many, {many, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRepositories(c.in), c.want) << c.name;
  // Thirty is still fine.
  many.pop_back();
  // The table holds its own copies of many, so shortening it does not touch the rows above.
  EXPECT_TRUE(NormalizeRepositories(many).ok);
}

// The default title makes the task valid, and the fields left empty pass too, so a case sets only
// what it is about.
ImportedTask Task(std::string id, std::string title = "Do the thing") {
  return ImportedTask{.id = std::move(id), .title = std::move(title)};
}

// Empty text means accepted; otherwise this is the full message, including the "task N: " prefix.
std::string BacklogError(std::string_view source, std::string_view label,
                         const std::vector<ImportedTask>& tasks) {
  auto st = ValidateBacklogImport(source, label, tasks);
  return st ? "" : st.error().Message();
}

TEST(ValidateTest, BacklogImport) {
  const std::vector<ImportedTask> one = {Task("t1")};
  // Edits one otherwise valid task and returns it as a list of one, so a refusal can only come
  // from the edited field.
  auto with = [](auto edit) {
    ImportedTask t = Task("t1");
    edit(t);
    return std::vector<ImportedTask>{t};
  };
  std::vector<ImportedTask> too_many;
  // The ids t0 to t200 are distinct and the tasks valid, so the count of 201 is the only reason to
  // refuse them.
  for (int i = 0; i < 201; ++i) too_many.push_back(Task("t" + std::to_string(i)));

  struct Case {
    const char* name;
    // An empty label is accepted, so rows about other checks leave it out.
    std::string source, label;
    std::vector<ImportedTask> tasks;
    std::string want;  // empty: accepted
  };
  // Blank, over-long and control-holding values of one field share a message, so several rows
  // expect the same text. The em space title holds no control character and is short; it is
  // refused only because base::Blank counts Unicode white space as blank.
  const Case cases[] = {
      {"accepted", "clickup", "ClickUp", one, ""},
      {"source with a capital", "ClickUp", "", one,
       "source must be the tool's lowercase id, e.g. \"clickup\""},
      {"source empty", "", "", one, "source must be the tool's lowercase id, e.g. \"clickup\""},
      {"label too long", "clickup", Repeat("x", 65), one,
       "label must be a short name, e.g. ClickUp"},
      {"label with a line break", "clickup", "Click\nUp", one,
       "label must be a short name, e.g. ClickUp"},
      {"no tasks", "clickup", "", {}, "there are no tasks in it"},
      {"too many tasks", "clickup", "", too_many, "at most 200 tasks at a time"},
      {"tab in the third title", "clickup", "", {Task("a"), Task("b"), Task("c", "A\ttitle")},
       "task 3: every task needs a title"},
      {"blank id", "clickup", "", {Task(" \t ")}, "task 1: every task needs its id in the tool"},
      {"id too long", "clickup", "", {Task(Repeat("i", 201))},
       "task 1: every task needs its id in the tool"},
      {"blank title", "clickup", "", {Task("a", "\xe2\x80\x83")},  // U+2003 em space
       "task 1: every task needs a title"},
      {"repeated id", "clickup", "", {Task("a"), Task("a")}, "task 2: a is listed twice"},
      // The repeat is found only once the task's own checks pass.
      {"repeated id with a bad title", "clickup", "", {Task("a"), Task("a", "")},
       "task 2: every task needs a title"},
      {"http link", "clickup", "", with([](auto& t) { t.url = "http://example.com/t/1"; }),
       "task 1: a task's link must be an https address"},
      {"link without host", "clickup", "", with([](auto& t) { t.url = "https:///t/1"; }),
       "task 1: a task's link must be an https address"},
      {"long status", "clickup", "", with([](auto& t) { t.status = Repeat("s", 201); }),
       "task 1: status, list and due are short words"},
      {"due on two lines", "clickup", "", with([](auto& t) { t.due = "today\ntomorrow"; }),
       "task 1: status, list and due are one line each"},
      {"long notes", "clickup", "", with([](auto& t) { t.notes = Repeat("n", 2001); }),
       "task 1: notes are at most 2000 bytes"},
      {"notes with line breaks", "clickup", "", with([](auto& t) { t.notes = "a\nb\n"; }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BacklogError(c.source, c.label, c.tasks), c.want) << c.name;
}

// The address check is local to its source file, so it is reached here through a whole import with
// a single task.
TEST(ValidateTest, TaskLinks) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://app.clickup.com/t/86a1", true},
      {"HTTPS://app.clickup.com/t/86a1", true},
      {"https://user:pw@host.example:8443/p?q=1#frag", true},
      {"https://[::1]:8443/", true},
      {"http://app.clickup.com/t/86a1", false},
      {"https:///t/1", false},
      {"https:app.clickup.com", false},
      {"https://", false},
      {"https://host:port/", false},
      {"https://ho st/", false},
      {"https://host/%zz", false},
      {"https://host/a\tb", false},
      {"app.clickup.com/t/1", false},
      {"https://h/" + Repeat("a", 2048 - 10), true},
      {"https://h/" + Repeat("a", 2048 - 9), false},
  };
  for (const auto& c : cases) {
    ImportedTask t = Task("t1");
    t.url = c.url;
    // Each bad link gives the same message, so the verdict is enough; the url on failure names the
    // row.
    EXPECT_EQ(ValidateBacklogImport("clickup", "", std::vector{t}).has_value(), c.ok) << c.url;
  }
}

std::string TriageError(const std::vector<TriageResult>& results) {
  auto st = ValidateTriage(results);
  return st ? "" : st.error().Message();
}

// Passing {} sets areas to an empty list, which is not the same as leaving it unset. The row for
// areas never filled therefore builds its TriageResult directly.
TriageResult Result(std::string task_id, Strings areas = {"src"}) {
  return TriageResult{.task_id = std::move(task_id), .areas = std::move(areas)};
}

TEST(ValidateTest, Triage) {
  auto with = [](auto edit) {
    TriageResult r = Result("t1");
    edit(r);
    return std::vector<TriageResult>{r};
  };
  // Repeated task ids are allowed in a triage, so 51 copies of one valid result fail by count
  // alone.
  std::vector<TriageResult> too_many(51, Result("t1"));
  Strings thirteen;
  // The names a0 to a12 are all valid folders, so only their number, one over 12, is refused.
  for (int i = 0; i < 13; ++i) thirteen.push_back("a" + std::to_string(i));

  struct Case {
    const char* name;
    std::vector<TriageResult> results;
    std::string want;
  };
  // In the row with "src" and "src/" the first area passes and the message names the second. The
  // last row expects a backslash and a "t" in place of the raw tab, which shows that the area is
  // escaped before it is reported.
  const Case cases[] = {
      {"accepted, repeats allowed", {Result("t1"), Result("t1", {})}, ""},
      {"areas never filled", {TriageResult{.task_id = "t1"}}, ""},
      {"no results", {}, "no results"},
      {"too many results", too_many, "at most 50 results"},
      {"blank task id", {Result("t1"), Result("  ")}, "result 2 has no task_id"},
      {"long task id", {Result(Repeat("t", 65))}, "result 1: an id is longer than 64 bytes"},
      {"long related chat", with([](auto& r) { r.related_chat = Repeat("c", 65); }),
       "result 1: an id is longer than 64 bytes"},
      {"too many areas", with([&](auto& r) { r.areas = thirteen; }),
       "result 1 has more than 12 areas"},
      // 280 characters of two bytes each are within the limit.
      {"reason of 280 non-ASCII characters", with([](auto& r) { r.reason = Repeat("é", 280); }),
       ""},
      {"reason of 281 characters", with([](auto& r) { r.reason = Repeat("é", 281); }),
       "result 1: the reason is longer than 280 characters"},
      {"area not in clean form", with([](auto& r) { r.areas = Strings{"src", "src/"}; }),
       "result 1: \"src/\" is not a folder relative to the project"},
      {"area quoted with escapes", with([](auto& r) { r.areas = Strings{"a\tb"}; }),
       "result 1: \"a\\tb\" is not a folder relative to the project"},
  };
  for (const auto& c : cases) EXPECT_EQ(TriageError(c.results), c.want) << c.name;
}

// A refused file is still reported with its body; the body must survive the
// wire as the agent wrote it.
TEST(ValidateTest, AgentFileRecords) {
  auto body = base::FromJSON<BacklogImportFileBody>(
      R"({"source":"clickup","items":[{"id":"86a1","title":"Fix login","due":"2025-03-02"}]})");
  // Stops the test here on a parse error, since the next statement dereferences body.
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  BacklogImportPayload payload{.digest = "sha256:00", .body = *body,
                               .error = "task 1: every task needs a title"};
  // The input has no label and no url, and the output must not gain them as empty fields. The
  // error text is only a sample, as building a payload checks nothing.
  EXPECT_EQ(base::ToJSON(payload),
            R"({"digest":"sha256:00","body":{"source":"clickup","items":[{"id":"86a1",)"
            R"("title":"Fix login","due":"2025-03-02"}]},"error":"task 1: every task needs a title"})");
  // An unset results list is written as null and not left out, while the empty error disappears.
  EXPECT_EQ(base::ToJSON(TriagePayload{.digest = "sha256:00"}),
            R"({"digest":"sha256:00","body":{"results":null}})");
  EXPECT_EQ(base::ToJSON(TriageResult{.task_id = "t1", .next = true}),
            R"({"task_id":"t1","areas":null,"next":true})");
}

}  // namespace
}  // namespace vorn::protocol
