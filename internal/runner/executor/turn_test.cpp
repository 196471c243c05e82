// The agent turn end to end over a temporary home: the echo worker in an
// allowlisted project, refusals before any folder is made, the agent call's
// retries, cancels and send-now, titles, context reports and compaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/resume.h"
#include "internal/runner/executor/retries.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/runner/executor/turn.h"
#include "internal/workers/prompts.h"

namespace vorn::executor {
namespace {

using protocol::CommandKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using workers::FailureKind;

// Drives a real engine through Harness and checks what it wrote to the job's journal. A test first
// sets workers, timings and hooks, then calls Build, sends jobs and commands, waits for a journal
// line and compares the events. The waits put test and engine in order: a command sent before the
// awaited line could reach the job in another state. The helpers below reduce events to strings so
// that whole sequences can be compared. WaitForRetry and the pure functions are tested directly,
// without a Harness.
std::vector<std::string> TitlesOf(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> titles;
  for (const auto& e : events) {
    if (e.type != protocol::EventType::kTitle) continue;
    if (auto t = base::FromJSON<protocol::TitlePayload>(e.payload.bytes)) titles.push_back(t->title);
  }
  return titles;
}

std::vector<std::string> TextsOf(const std::vector<protocol::JobEvent>& events, protocol::EventType type) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e.type != type) continue;
    // An event whose payload cannot be parsed is left out, so an index into the result counts the
    // parsed events of this type, not positions in the journal.
    if (auto t = base::FromJSON<protocol::TextPayload>(e.payload.bytes)) texts.push_back(t->text);
  }
  return texts;
}

std::vector<std::string> Reminders(const std::vector<protocol::JobEvent>& events, std::string_view kind) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e.type != protocol::EventType::kReminder) continue;
    auto r = base::FromJSON<protocol::ReminderPayload>(e.payload.bytes);
    // Events of other kinds are dropped because a retry wait can be told as "waiting_retry" or as
    // "waiting_session", and the tests check them apart.
    if (r && r->kind == kind) texts.push_back(r->text);
  }
  return texts;
}

protocol::JobCommand Simple(CommandKind kind) {
  protocol::JobCommand c;
  c.kind = kind;
  return c;
}

// How many lines start with prefix.
size_t CountPrefix(const std::vector<protocol::JobEvent>& events, std::string_view prefix) {
  size_t n = 0;
  // starts_with gives a bool, which adds 1 for a match and 0 otherwise.
  for (const std::string& l : Lines(events)) n += l.starts_with(prefix);
  return n;
}

// Lines without the agent's own output.
std::vector<std::string> Frame(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> lines;
  for (const std::string& l : Lines(events)) {
    // Log and tool events show up in Lines as the bare words, so they are matched whole, while a
    // reply carries its text after "assistant:". Log texts are checked through TextsOf instead.
    if (!l.starts_with("assistant:") && l != "log" && l != "tool") lines.push_back(l);
  }
  return lines;
}

TEST(Turn, EchoJobRunsEndToEnd) {
  Harness h;
  h.Build();
  h.StartJob(h.Job("job_a", "echo", "hello there"));
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  const auto events = h.Events("job_a");
  // The first log is the worktree line that BuildTurn emits ahead of "running". The title stands
  // just before "done" because EndTurn reports it before the final status, and a first turn takes
  // none from its prompt at the start.
  EXPECT_THAT(Lines(events),
              ElementsAre("log", "status:running", "log", "assistant:Received 2 words for repo \"app\".",
                          "assistant:You said: hello there", "assistant:Done.", "title", "status:done"));
  const std::string folder = h.spaces_dir() + "/job_a";
  EXPECT_EQ(TextsOf(events, protocol::EventType::kLog)[0], "worktree " + folder + " on branch agent/job_a");
  EXPECT_THAT(TitlesOf(events), ElementsAre("hello there"));
  auto running = base::FromJSON<protocol::StatusPayload>(events[1].payload.bytes);
  ASSERT_TRUE(running && running->message_ids);
  EXPECT_TRUE(running->message_ids->empty());
  // Checks the stored JSON as well as the parsed value: a turn that carries no message must write
  // an empty list, not leave the field out.
  EXPECT_THAT(events[1].payload.bytes, HasSubstr("\"message_ids\":[]"));

  // A question ends the turn awaiting the owner; the same title is not sent
  // again.
  h.Send(h.Job("job_a", "echo"), Harness::Message("hello there?", "m1"), "c1");
  ASSERT_TRUE(h.WaitStatus("job_a", "awaiting_input", "What should I do next?"));
  const auto after = h.Events("job_a");
  EXPECT_THAT(TitlesOf(after), ElementsAre("hello there", "hello there?"));
  // The path in the resumed turn's log shows that the follow-up works in the folder made for the
  // first turn.
  EXPECT_EQ(TextsOf(after, protocol::EventType::kLog).back(), "Resuming echo session in " + folder);
}

TEST(Turn, RefusalsBeforeAnyFolder) {
  Harness h;
  h.Build();
  h.StartJob(h.Job("job_a", "nope"));
  ASSERT_TRUE(h.WaitStatus("job_a", "failed", "cli nope is not installed on this runner"));
  protocol::Job elsewhere = h.Job("job_b", "echo");
  elsewhere.repo = "other";
  h.StartJob(elsewhere);
  // Waits for any failure text, as only the refusal itself matters for a repo outside the allowed
  // ones.
  ASSERT_TRUE(h.WaitFor("job_b", [](const auto& ev) { return CountPrefix(ev, "status:failed") == 1; }));
  protocol::Job account = h.Job("job_c", "echo");
  account.account = "work";
  h.StartJob(account);
  ASSERT_TRUE(h.WaitStatus("job_c", "failed", "echo has only one account on this machine, so it cannot run as work"));
  // Checked after three different refusals, for the cli, the repo and the account: not even the
  // parent of the job folders may exist.
  EXPECT_FALSE(std::filesystem::exists(h.spaces_dir()));
  // The single line is the "failed" status, so a refused job never reports "running".
  EXPECT_EQ(Lines(h.Events("job_a")).size(), 1u);
  ASSERT_TRUE(h.WaitLog("job rejected"));
}

TEST(Turn, WaitsOutTheFolderCatalogsProbeOfItsLock) {
  Harness h;
  h.Build();
  // Holds the job's lock from outside the engine, as a probe of it does, so the job starts while
  // its lock is taken.
  auto probe = joblock::Locks{h.locks_dir()}.TryProbe("job_p");
  ASSERT_TRUE(probe);
  h.StartJob(h.Job("job_p", "echo"));
  // The probe is let go only after the engine counts the job as busy; released earlier, the job
  // might never meet the held lock.
  ASSERT_TRUE(h.WaitFor("job_p", [&](const auto&) { return h.engine().JobBusy("job_p"); }));
  (*probe)();
  ASSERT_TRUE(h.WaitStatus("job_p", "done"));
  // Waiting for the lock must leave no trace as an error, since the job goes on to finish.
  EXPECT_EQ(CountPrefix(h.Events("job_p"), "error:"), 0u);
}

// A worker failing with kind the first fails times, then answering.
std::shared_ptr<ScriptWorker> Failing(FailureKind kind, int fails, workers::Capabilities caps = {}) {
  auto w = std::make_shared<ScriptWorker>();
  w->caps = caps;
  // n is the number of this run, counted from 1, so a test can say which run fails. With fails =
  // 4, runs 1 to 4 fail and a fifth would succeed.
  w->on_turn = [kind, fails](const base::Context&, const workers::Turn& turn, workers::Emitter& e,
                             int n) -> base::Result<workers::Outcome> {
    // Writes a reply before failing, so tests can see where a failed run's output stands among the
    // reminders. It holds the prompt's length, which keeps the line short.
    e.Assistant(fmt::format("try {}: {}", n, turn.prompt.size()));
    if (n <= fails) return base::Fail(workers::TurnFailure(kind, fmt::format("boom {}", n)));
    return workers::Outcome{};
  };
  return w;
}

TEST(Retries, TransientFailuresAreTriedThreeTimesThenFail) {
  Harness h;
  // Four failures are just enough: the first run and its three retries all fail, and a retry too
  // many would show as "done".
  auto w = Failing(FailureKind::kTransient, 4);
  h.workers = {w};
  // Shortens the real wait only; the reminders still speak of a minute because their text does not
  // follow this setting.
  h.timings.transient_retry = std::chrono::milliseconds(1);
  h.Build();
  h.StartJob(h.Job("job_r", "script", "fix it"));
  ASSERT_TRUE(h.WaitFor("job_r", [](const auto& ev) { return CountPrefix(ev, "status:failed") == 1; }));
  const auto events = h.Events("job_r");
  EXPECT_THAT(Reminders(events, "waiting_retry"),
              ElementsAre("The agent hit a temporary error. Trying again in a minute (1 of 3).",
                          "The agent hit a temporary error. Trying again in a minute (2 of 3).",
                          "The agent hit a temporary error. Trying again in a minute (3 of 3)."));
  // The status carries the error of the last run, not that of the first.
  EXPECT_THAT(Frame(events).back(), StartsWith("status:failed:boom 4"));
  const auto turns = w->Turns();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].prompt, "fix it");
  // Each retry wraps the original prompt afresh. Comparing with RetryPrompt("fix it") for all
  // three shows that the wrapping does not pile up.
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_EQ(turns[i].prompt, workers::RetryPrompt("fix it"));
  EXPECT_THAT(TextsOf(events, protocol::EventType::kLog),
              testing::Contains("trying the turn again after a temporary error (try 2 of 3)"));
  // The failed run's output, then the reminder, then the log of the retry.
  std::vector<std::string> order;
  for (const std::string& l : Lines(events)) {
    if (l.starts_with("assistant:try 1") || l.starts_with("reminder:waiting_retry") || l.starts_with("assistant:try 2"))
      order.push_back(l.substr(0, 15));
  }
  // Replies of runs 3 and 4 are not collected, which is why the last two reminders stand side by
  // side.
  EXPECT_THAT(order, ElementsAre("assistant:try 1", "reminder:waitin", "assistant:try 2", "reminder:waitin",
                                 "reminder:waitin"));
}

TEST(Retries, BusySessionsCountOnAndOfferACopyOnce) {
  base::FakeClock clock;  // outlives the engine
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  w->caps.fork = true;
  w->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter&,
                  int n) -> base::Result<workers::Outcome> {
    // The runs are counted over the whole job: run 1 belongs to the first turn, runs 2 to 4 to the
    // second. Run 2 fails as busy, run 3, the copy, does too, and run 4 succeeds.
    if (n == 1) return base::Fail(workers::TurnFailure(FailureKind::kTransient, "blip"));
    if (n <= 3) return base::Fail(workers::TurnFailure(FailureKind::kSessionBusy, "busy"));
    return workers::Outcome{};
  };
  h.workers = {w};
  // With the fake clock a minute's wait does not end by itself; a command has to end it or the
  // test has to move the time.
  h.clock = &clock;
  h.timings.transient_retry = std::chrono::minutes(1);
  h.Build();
  protocol::Job job = h.Job("job_s", "script");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitFor("job_s", [](const auto& ev) { return Count(ev, "reminder:waiting_retry:The agent hit a temporary error. Trying again in a minute (1 of 3).") == 1; }));
  // The transient wait offers no copy: fork_session does nothing yet.
  h.Send(job, Simple(CommandKind::kForkSession), "c0");
  // Still one run: a fork command sent during a wait that offers no copy must not cut that wait
  // short.
  EXPECT_EQ(w->Turns().size(), 1u);
  h.Send(job, Simple(CommandKind::kCancel), "c1");
  ASSERT_TRUE(h.WaitStatus("job_s", "cancelled", "cancelled by user"));
  // The cancel ended the wait itself, without starting the retry that was due.
  EXPECT_EQ(w->Turns().size(), 1u);

  // A fresh job: busy at once, copy chosen during the wait.
  h.Send(job, Harness::Message("again", "m1"), "c2");
  ASSERT_TRUE(h.WaitFor("job_s", [](const auto& ev) {
    for (const auto& l : Lines(ev)) {
      // The busy wait counts to 30 where the temporary one counts to 3, and its reminder has its
      // own kind as long as a copy is offered.
      if (l.starts_with("reminder:waiting_session:") && l.find("(1 of 30). Or carry on now in a copy") != std::string::npos)
        return true;
    }
    return false;
  }));
  // Starts the next run at once. The clock has not moved, so a third run can only come from this
  // command.
  h.Send(job, Simple(CommandKind::kForkSession), "c3");
  ASSERT_TRUE(w->WaitTurns(3));
  // The copy was busy as well. The count goes on to 2 of 30 rather than starting over, and the
  // reminder is now a plain "waiting_retry" because the copy is offered once.
  ASSERT_TRUE(h.WaitFor("job_s", [](const auto& ev) { return Count(ev, "status:running") == 2 && !Reminders(ev, "waiting_retry").empty() && Reminders(ev, "waiting_retry").back().ends_with("(2 of 30)."); }));
  // The actor's idle timer and the retry wait.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // Moved only after the retry wait sleeps on the clock. A wait that began after the step would
  // need another full minute and the fourth run would not come.
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(w->WaitTurns(4));
  ASSERT_TRUE(h.WaitFor("job_s", [](const auto& ev) { return Count(ev, "status:done") == 1; }));
  const auto turns = w->Turns();
  // Index 2 is the third run, the one started by the fork command. It sends the message as it was
  // written, not the retry wording.
  EXPECT_TRUE(turns[2].fork_session);
  EXPECT_EQ(turns[2].prompt, "again");
  const auto events = h.Events("job_s");
  EXPECT_THAT(TextsOf(events, protocol::EventType::kLog), testing::Contains("carrying on in a copy of the conversation"));
  // After the copy the third run was busy again: a plain reminder without
  // the copy sentence, and the next run sends the plain request.
  EXPECT_THAT(Reminders(events, "waiting_retry").back(),
              testing::EndsWith("it tries again every minute (2 of 30)."));
  EXPECT_FALSE(turns[3].fork_session);
}

TEST(Retries, UnsupportedModelUpdatesOnceAndLoginFailuresAreReported) {
  Harness h;
  // Fails once only, so the run after the update succeeds and the job can end as "done".
  auto w = Failing(FailureKind::kModelUnsupported, 1);
  auto auth = std::make_shared<ScriptWorker>("auth");
  auth->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter&, int) -> base::Result<workers::Outcome> {
    return base::Fail(workers::TurnFailure(FailureKind::kAuth, "log in"));
  };
  h.workers = {w, auth};
  std::atomic<int> updates{0};
  // Returns whether the agent was updated. The count shows how often the turn asked for it.
  h.update_agent = [&](const base::Context&, const std::string& agent) {
    ++updates;
    return agent == "script";
  };
  base::Event rechecked;
  h.auth_failed = [&] { rechecked.Close(); };
  h.Build();
  h.StartJob(h.Job("job_m", "script"));
  ASSERT_TRUE(h.WaitStatus("job_m", "done"));
  // One update for one unsupported model; the turn is then tried again on its own.
  EXPECT_EQ(updates.load(), 1);
  EXPECT_THAT(TextsOf(h.Events("job_m"), protocol::EventType::kLog),
              testing::IsSupersetOf(std::vector<std::string>{"this model needs a newer script: updating it on the machine",
                                                             "updated script; trying the turn again"}));
  h.StartJob(h.Job("job_l", "auth"));
  ASSERT_TRUE(h.WaitFor("job_l", [](const auto& ev) { return CountPrefix(ev, "status:failed") == 1; }));
  // Waits for the hook instead of testing a flag, since the "failed" status alone does not say
  // that the hook has already run.
  EXPECT_TRUE(rechecked.WaitFor(std::chrono::seconds(30)));
}

TEST(Retries, WaitTextsAndTheWait) {
  // The last argument leaves out the offer of a copy, so the text ends after the count.
  EXPECT_EQ(RetryWaitText(FailureKind::kSessionBusy, 2, false),
            "This conversation is open in the agent elsewhere on the machine (a terminal or its app), which keeps it "
            "to itself. Close it there and Vorn carries on: it tries again every minute (2 of 30).");
  // Never moved forward, so an hour's wait below can end only through the fork event or the
  // context.
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event fork;
  fork.Close();
  // The event is closed beforehand, so the wait returns at once with true, meaning carry on in a
  // copy.
  auto forked = WaitForRetry(clock, ctx, std::chrono::hours(1), fork);
  ASSERT_TRUE(forked.has_value());
  EXPECT_TRUE(*forked);
  cancel();
  // Without a fork event only the cancelled context can end the wait, and it gives no value.
  // Callers can thus tell three ends apart: no value, true and false.
  EXPECT_FALSE(WaitForRetry(clock, ctx, std::chrono::hours(1), std::nullopt).has_value());
}

TEST(Turn, CancelKeepsTheQueueAndSendNowInterrupts) {
  Harness h;
  h.Build();
  protocol::Job job = h.Job("job_q");
  h.StartJob(job);
  // The messages must arrive while the first turn is held at the gate; otherwise they would start
  // turns of their own instead of waiting in the queue.
  ASSERT_TRUE(h.gate().WaitTurns(1));
  h.Send(job, Harness::Message("one", "m1"), "c1");
  h.Send(job, Harness::Message("two", "m2"), "c2");
  // Both messages have to be in the queue before the cancel, as its status text speaks of the
  // scheduled ones.
  ASSERT_TRUE(h.WaitFor("job_q", [](const auto& ev) { return Count(ev, "user:two queued") == 1; }));
  h.Send(job, Simple(CommandKind::kCancel), "c3");
  ASSERT_TRUE(h.WaitStatus("job_q", "cancelled", "stopped; your scheduled messages go next"));
  // The queued messages go next, the oldest first.
  ASSERT_TRUE(h.gate().WaitTurns(2));
  // Index 1 is the second turn. It carries "one" alone, so after a cancel the queue is not merged
  // into a single prompt.
  EXPECT_EQ(h.gate().Prompts()[1], "one");

  // A send-now for "three" stops the turn of "one" at its next step and
  // carries everything up to it.
  h.Send(job, Harness::Message("three", "m3"), "c4");
  ASSERT_TRUE(h.WaitFor("job_q", [](const auto& ev) { return Count(ev, "user:three queued") == 1; }));
  protocol::JobCommand now = Simple(CommandKind::kSendNow);
  h.Send(job, now, "c5");
  // The send-now reached the run once its stored command is let go.
  ASSERT_TRUE(h.WaitFor("job_q", [&](const auto&) {
    const auto pending = h.PendingCommands();
    return std::find(pending.begin(), pending.end(), "c5") == pending.end();
  }));
  // Lets the held turn of "one" reach its next step, where it notices the send-now. Released
  // before the command arrived, it would simply finish.
  h.gate().Release();
  // The interrupted turn ends as "done" with a reason, not as "cancelled", which is kept for a
  // stop by the user.
  ASSERT_TRUE(h.WaitStatus("job_q", "done", "interrupted for your message"));
  ASSERT_TRUE(h.gate().WaitTurns(3));
  h.gate().Release();
  ASSERT_TRUE(h.gate().WaitTurns(4));
  h.gate().Release();
  // Counts whole lines, so the interrupted turn with its reason is not among them; the two are the
  // turns of "two" and "three".
  ASSERT_TRUE(h.WaitFor("job_q", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  EXPECT_THAT(h.gate().Prompts(), ElementsAre("do it", "one", "two", "three"));
  // Each turn is titled by its prompt, then by the agent's reply.
  const auto titles = TitlesOf(h.Events("job_q"));
  // Guards the step back from end() below, which would be undefined with fewer than two titles.
  ASSERT_GE(titles.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(titles.end() - 2, titles.end()), ElementsAre("three", "answer: three"));
}

TEST(Turn, TitlesFollowTheChatUnlessNamed) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  w->caps.titles = true;
  w->session_title = "Session name";
  w->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter& e,
                  int n) -> base::Result<workers::Outcome> {
    // The second reply holds a question line, but the script returns a plain outcome, so that turn
    // still ends as "done". Its title should be the first sentence without the full stop.
    e.Assistant(n == 1 ? "Fixed it. More words." : n == 2 ? "Renamed the button. Then\nQUESTION: ok?" : "Done.");
    return workers::Outcome{};
  };
  h.workers = {w};
  h.Build();
  protocol::Job job = h.Job("job_t", "script", "please fix");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_t", "done"));
  // The first turn prefers the agent's own session title.
  EXPECT_THAT(TitlesOf(h.Events("job_t")), ElementsAre("Session name"));
  // A follow-up prefers the reply's first sentence, after the prompt's.
  h.Send(job, Harness::Message("rename", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_t", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  // "rename" comes from the prompt when the turn begins, "Renamed the button" from the reply when
  // it ends. The session title is still set on the worker but no longer wins.
  EXPECT_THAT(TitlesOf(h.Events("job_t")), ElementsAre("Session name", "rename", "Renamed the button"));

  // After a restart the journal's newest title is the one compared.
  h.Restart();
  // The prompt equals the newest title in the journal. An engine that remembered titles only in
  // memory would send it again after the restart.
  h.Send(job, Harness::Message("Renamed the button", "m2"), "c2");
  ASSERT_TRUE(h.WaitFor("job_t", [](const auto& ev) { return Count(ev, "status:done") == 3; }));
  EXPECT_EQ(TitlesOf(h.Events("job_t")).size(), 3u);

  protocol::Job named = h.Job("job_n", "script", "please fix");
  // A title given by name must hold, so neither the session title nor the reply may replace it.
  named.title_named = true;
  h.StartJob(named);
  ASSERT_TRUE(h.WaitStatus("job_n", "done"));
  EXPECT_TRUE(TitlesOf(h.Events("job_n")).empty());
}

TEST(Turn, SignInRequestsAndContextReports) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  w->on_turn = [](const base::Context&, const workers::Turn& turn, workers::Emitter&,
                  int n) -> base::Result<workers::Outcome> {
    workers::Outcome o;
    // Four runs, four cases: a sign-in the machine has a spec for, one it has none for, a context
    // without a window size, and a context without used tokens.
    if (n == 1) o.sign_in = "gcloud";
    if (n == 2) o.sign_in = "nothing";
    if (n == 3) o.context = workers::ContextUsage{.used_tokens = 1200, .window_tokens = 0};
    if (n == 4) o.context = workers::ContextUsage{.used_tokens = 0, .window_tokens = 200000};
    (void)turn;
    return o;
  };
  h.workers = {w};
  protocol::SignInSpec spec;
  spec.id = "gcloud";
  spec.label = "Google Cloud";
  spec.login = protocol::Argv{"gcloud", "auth", "login"};
  spec.agent_env = {{"CLOUDSDK_CONFIG", "/tmp/gc"}};
  h.sign_ins = [spec] { return std::vector<protocol::SignInSpec>{spec}; };
  // Reports no program as installed, which leads SignInStatus to the text that asks to install it
  // first.
  h.has_program = [](const std::string&) { return false; };
  h.Build();
  protocol::Job job = h.Job("job_i", "script");
  // Turns automatic compaction off, so the reported contexts cannot start one and disturb the
  // count of statuses.
  job.auto_compact_tokens = -1;
  h.StartJob(job);
  ASSERT_TRUE(h.WaitFor("job_i", [](const auto& ev) { return CountPrefix(ev, "status:awaiting_input") == 1; }));
  EXPECT_EQ(Frame(h.Events("job_i")).back(),
            "status:awaiting_input:gcloud is not installed on studio yet: install it, then sign in to Google Cloud so "
            "the agent can continue.");
  // The spec's agent_env reaches the worker as NAME=value entries.
  EXPECT_THAT(w->Turns()[0].env, ElementsAre("CLOUDSDK_CONFIG=/tmp/gc"));
  EXPECT_THAT(w->Turns()[0].sign_ins, HasSubstr("Google Cloud"));
  // The last event is the final status, and it must carry the sign-in itself as well as the text
  // about it.
  auto status = base::FromJSON<protocol::StatusPayload>(h.Events("job_i").back().payload.bytes);
  ASSERT_TRUE(status && status->sign_in);
  EXPECT_EQ(status->sign_in->id, "gcloud");

  h.Send(job, Harness::Message("go", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_i", [](const auto& ev) { return CountPrefix(ev, "status:awaiting_input") == 2; }));
  EXPECT_THAT(Frame(h.Events("job_i")).back(),
              StartsWith("status:awaiting_input:The agent needs you to sign in to nothing, and studio has no sign-in"));
  // The note on sign-ins goes with the first turn only; a resumed one leaves it empty.
  EXPECT_TRUE(w->Turns()[1].sign_ins.empty());

  h.Send(job, Harness::Message("go", "m2"), "c2");
  h.Send(job, Harness::Message("go", "m3"), "c3");
  ASSERT_TRUE(h.WaitFor("job_i", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  const auto events = h.Events("job_i");
  std::vector<std::string> contexts;
  for (const auto& e : events) {
    if (e.type == protocol::EventType::kContext) contexts.push_back(e.payload.bytes);
  }
  // One event from the two contexts: the unknown window of 0 is left out of the JSON, and a
  // context with 0 used tokens is not reported at all.
  EXPECT_THAT(contexts, ElementsAre(R"({"used_tokens":1200})"));
  EXPECT_EQ(w->Compactions(), 0u);
}

// A worker whose every turn reports used tokens, with compaction.
std::shared_ptr<ScriptWorker> Growing(int64_t used) {
  auto w = std::make_shared<ScriptWorker>();
  w->caps.compact = true;
  w->on_turn = [used](const base::Context&, const workers::Turn&, workers::Emitter& e,
                      int) -> base::Result<workers::Outcome> {
    e.Assistant("ok");
    workers::Outcome o;
    // The used tokens are the test's to choose, so a case can sit exactly on a threshold or just
    // below it.
    o.context = workers::ContextUsage{.used_tokens = used, .window_tokens = 400000};
    return o;
  };
  w->on_compact = [used](const base::Context&, workers::Emitter& e) -> base::Result<workers::Compaction> {
    e.Assistant("compacted it");
    return workers::Compaction{.before_tokens = used, .after_tokens = 1000};
  };
  return w;
}

TEST(Compaction, PastTheThresholdAndOnRequest) {
  struct Case {
    int64_t setting;
    int64_t used;
    bool compacts;
  };
  // A setting of -1 never compacts, even at 900000. A setting of 0 takes the default, tested on
  // both sides of its edge: 299999 does nothing, 300000 compacts. A setting of 1 is itself the
  // threshold, so one used token is enough.
  for (const Case& c : {Case{-1, 900000, false}, Case{0, 299999, false}, Case{0, 300000, true}, Case{1, 1, true}}) {
    SCOPED_TRACE(fmt::format("setting {} used {}", c.setting, c.used));
    Harness h;
    auto w = Growing(c.used);
    h.workers = {w};
    h.Build();
    protocol::Job job = h.Job("job_k", "script");
    job.auto_compact_tokens = c.setting;
    h.StartJob(job);
    ASSERT_TRUE(h.WaitFor("job_k", [&](const auto& ev) { return Count(ev, "status:done") >= 1; }));
    if (!c.compacts) {
      // A compaction starts after the turn's "done", so the count below means something only once
      // the job is idle.
      ASSERT_TRUE(h.WaitFor("job_k", [&](const auto&) { return !h.engine().JobBusy("job_k"); }));
      EXPECT_EQ(w->Compactions(), 0u);
      continue;
    }
    ASSERT_TRUE(h.WaitStatus("job_k", "done", "compacted"));
    const auto events = h.Events("job_k");
    std::vector<std::string> tail;
    for (const auto& e : events) {
      if (e.type == protocol::EventType::kContext) tail.push_back(e.payload.bytes);
    }
    // The doubled braces stand for single ones in the format. The last context event is the
    // compaction's own, with the use before it taken from the turn: 300000 or 1.
    EXPECT_EQ(tail.back(), fmt::format(R"({{"used_tokens":1000,"compacted":true,"before_tokens":{}}})", c.used));
    // The compaction reports a "running" and a "done" of its own after the turn's, but adds no
    // second title.
    EXPECT_THAT(Frame(events), ElementsAre("status:running", "title", "context", "status:done", "status:running",
                                           "context", "status:done:compacted"));
    // The log divides whole numbers, so 300000 reads as 300k and a use of 1 as 0k.
    EXPECT_THAT(TextsOf(events, protocol::EventType::kLog),
                testing::IsSupersetOf(std::vector<std::string>{
                    fmt::format("the conversation is at {}k tokens: compacting it to keep the work and spend less of "
                                "the plan's limits",
                                c.used / 1000),
                    "compacting the conversation"}));
  }
}

TEST(Compaction, CommandsAndFailures) {
  Harness h;
  auto w = Growing(10);
  int calls = 0;
  w->on_compact = [&](const base::Context&, workers::Emitter&) -> base::Result<workers::Compaction> {
    // The first request finds no conversation and the second fails with a general error, so one
    // job covers both texts.
    if (++calls == 1) return base::Fail(workers::ErrNoConversation());
    return base::Failf("disk full");
  };
  h.workers = {w};
  h.Build();
  protocol::Job job = h.Job("job_k", "script");
  // With automatic compaction off, only the two commands below can call on_compact, which keeps
  // its count exact.
  job.auto_compact_tokens = -1;
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_k", "done"));
  h.Send(job, Simple(CommandKind::kCompact), "c1");
  ASSERT_TRUE(h.WaitStatus("job_k", "done", "compacted"));
  h.Send(job, Simple(CommandKind::kCompact), "c2");
  // A failed compaction still ends the job as "done" with the same text. The count has to reach 2,
  // because the line from the first request already matches.
  ASSERT_TRUE(h.WaitFor("job_k", [](const auto& ev) { return Count(ev, "status:done:compacted") == 2; }));
  std::vector<std::string> errors;
  for (const auto& l : Lines(h.Events("job_k"))) {
    if (l.starts_with("error:")) errors.push_back(l);
  }
  // A missing conversation has its own sentence, while any other error is put behind "could not
  // compact the conversation".
  EXPECT_THAT(errors, ElementsAre("error:there is no conversation to compact yet",
                                  "error:could not compact the conversation: disk full"));

  // An agent without compaction: the error, no "running".
  protocol::Job plain = h.Job("job_e", "echo");
  h.StartJob(plain);
  ASSERT_TRUE(h.WaitStatus("job_e", "done"));
  h.Send(plain, Simple(CommandKind::kCompact), "c3");
  ASSERT_TRUE(h.WaitFor("job_e", [](const auto& ev) { return Count(ev, "error:echo cannot compact its conversation") == 1; }));
  // The one "running" is that of the job's own turn; the refused command adds none.
  EXPECT_EQ(Count(h.Events("job_e"), "status:running"), 1u);
}

TEST(TurnParts, QueuedPromptAndRecap) {
  EXPECT_EQ(QueuedPrompt({"one"}), "one");
  EXPECT_EQ(QueuedPrompt({"one", "two"}), "While you were working I sent these messages, in order:\n\n1. one\n\n2. two");

  auto event = [](int64_t seq, std::string_view type, std::string payload) {
    protocol::JobEvent e;
    e.seq = seq;
    e.type = protocol::EventType(std::string(type));
    e.payload.bytes = std::move(payload);
    return e;
  };
  // Covers each way a line can drop out: event 3 is of another type, the rewind at 5 takes back 4
  // but not 1 and 2, event 7 is blank and event 8 cannot be parsed.
  std::vector<protocol::JobEvent> events = {
      event(1, "user", R"({"text":"first"})"),     event(2, "assistant", R"({"text":" reply "})"),
      event(3, "log", R"({"text":"noise"})"),      event(4, "user", R"({"text":"later"})"),
      event(5, "rewound", R"({"to":4})"),          event(6, "user", R"({"text":"after"})"),
      event(7, "assistant", R"({"text":"   "})"),  event(8, "user", "not json"),
  };
  EXPECT_EQ(Recap(" do it ", events, 12000), "User: do it\n\nUser: first\n\nAgent: reply\n\nUser: after");
  // The newest lines that fit: "User: after" is 11 bytes, "Agent: reply" 12.
  EXPECT_EQ(Recap("do it", events, 11 + 2 + 12), "Agent: reply\n\nUser: after");
  // The newest line alone has 11 bytes, one more than the limit, so nothing is kept rather than a
  // piece of it.
  EXPECT_EQ(Recap("do it", events, 10), "");
  // One code point past the cut of 2000, the shortest text that must get the mark.
  const std::string long_text(2001, 'x');
  EXPECT_EQ(Recap(long_text, {}, 12000), "User: " + std::string(2000, 'x') + " …");
}

}  // namespace
}  // namespace vorn::executor
