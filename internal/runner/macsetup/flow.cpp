/*
 * Walks the set-up window through welcome, sign-in, set-up and ready. Next works on a copy of the
 * state: it deals with closing the window and changing the console first, then gives the event to
 * the handler of the current step, and sign-in passes it on to the address form while editing is
 * set. Sign-in results must carry the state's current attempt number to count. Set-up tasks report
 * by task index instead, and that step ends once all four are done.
 */
#include "internal/runner/macsetup/flow.h"

#include "internal/base/strings.h"
#include "internal/runner/macsetup/address.h"

namespace vorn::macsetup {
namespace {

using Effects = std::vector<Effect>;

std::string ConnectionLine(const State& s) { return "As \u201c" + s.name + "\u201d on " + Host(s.console); }

// Raising attempt makes results of the previous attempt stale. The link and link_expired are left
// alone, so a link that has not failed survives Back and is redeemed on the next Continue.
void ResetSignIn(State& s) {
  ++s.attempt;
  s.phase = PhaseIdle;
  s.user_code.clear();
  s.approve_url.clear();
  s.error.clear();
  s.browser_opened = false;
}

// The attempt rises by two, once in ResetSignIn and once here, so a fresh state goes from 0 to 2.
// The effect carries the final value, which a result has to repeat to get past Stale.
Effects BeginSignIn(State& s) {
  ResetSignIn(s);
  ++s.attempt;
  if (!s.link.empty()) {
    s.phase = PhaseRedeeming;
    return {Effect{.kind = EffectRedeemLink, .console = s.console, .link = s.link, .attempt = s.attempt}};
  }
  s.phase = PhaseRequesting;
  return {Effect{.kind = EffectRequestApproval, .console = s.console, .attempt = s.attempt}};
}

// Running and failed tasks count as undone too, so a retry sends everything that has not reported
// success, in the order of the Task values.
Effects RunUndone(const State& s) {
  Effect e{.kind = EffectRunTasks, .console = s.console, .session = s.session};
  for (int t = 0; t < kTaskCount; ++t)
    if (s.tasks[t].status != StatusDone) e.tasks.push_back(static_cast<Task>(t));
  return {e};
}

Effects NextForm(State& s, const Event& e) {
  switch (e.kind) {
    case EventSubmitConsole:
    case EventContinue: {
      auto [address, code] = SplitLink(base::TrimSpace(e.text));
      auto console = ConsoleURL(address);
      if (!console) {
        // A bad address leaves console and link untouched and keeps the form open with the text as
        // typed, outer spaces included.
        s.draft = e.text;
        s.draft_error = console.error().Message();
        return {};
      }
      s.editing = false;
      s.console = *console;
      // An empty code overwrites an earlier link as well, so a code meant for another console is
      // not sent to this one.
      s.link = code;
      s.link_expired = false;
      return BeginSignIn(s);
    }
    case EventCancel:
    case EventBack:
      s.editing = false;
      // With the console unchanged, a linked start still has its connection, so cancelling returns
      // to the ready step without a new sign-in.
      if (s.entry.origin == OriginLinked && s.console == s.entry.console) {
        s.step = StepReady;
        return {};
      }
      return BeginSignIn(s);
    default: return {};
  }
}

bool Stale(const State& s, const Event& e) {
  switch (e.kind) {
    case EventCodeReceived:
    case EventApproved:
    case EventLinkFailed:
    case EventApprovalFailed: return e.attempt != s.attempt;
    default: return false;
  }
}

Effects NextSignIn(State& s, const Event& e) {
  if (s.editing) return NextForm(s, e);
  if (Stale(s, e)) return {};
  switch (e.kind) {
    case EventBack:
      s.step = StepWelcome;
      ResetSignIn(s);
      return {Effect{.kind = EffectCancelApproval}};
    case EventOpenBrowser:
      if (s.approve_url.empty()) return {};
      s.browser_opened = true;
      return {Effect{.kind = EffectOpenURL, .url = s.approve_url}};
    case EventRetry: return BeginSignIn(s);
    case EventCodeReceived:
      s.phase = PhaseWaiting;
      s.user_code = e.text;
      s.approve_url = e.url;
      s.error.clear();
      return {};
    case EventApproved:
      // RunUndone copies the session into its effect, so it is stored first. Resetting the tasks
      // makes all four run, even after a linked start.
      s.session = e.text;
      s.step = StepSetUp;
      s.tasks = {};
      return RunUndone(s);
    case EventLinkFailed:
      // With the link still set, BeginSignIn would redeem the same failed code again instead of
      // asking for approval.
      s.link.clear();
      s.link_expired = true;
      return BeginSignIn(s);
    case EventApprovalFailed:
      s.phase = PhaseFailed;
      s.error = e.text;
      return {};
    default: return {};
  }
}

Effects NextSetUp(State& s, const Event& e) {
  // A task value outside 0..3 would break the four-entry invariant.
  const bool task_ok = e.task >= 0 && e.task < kTaskCount;
  switch (e.kind) {
    case EventRetry:
      if (s.error.empty()) return {};
      s.error.clear();
      return RunUndone(s);
    case EventTaskStarted:
      if (task_ok) s.tasks[e.task].status = StatusRunning;
      return {};
    case EventTaskFinished: {
      if (!task_ok) return {};
      TaskState& t = s.tasks[e.task];
      if (!e.error.empty()) {
        t.status = StatusFailed;
        s.error = e.error;
        return {};
      }
      t = {StatusDone, e.text};
      if (e.task == TaskConnect) {
        // ConnectionLine reads the name, so it must be set before the detail is built.
        s.name = e.text;
        s.session.clear();
        t.detail = ConnectionLine(s);
      }
      if (allDone(s)) {
        s.step = StepReady;
        s.error.clear();
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace

bool allDone(const State& state) {
  for (const TaskState& t : state.tasks)
    if (t.status != StatusDone) return false;
  return true;
}

Transition Start(const Entry& entry) {
  State s;
  s.entry = entry;
  s.console = entry.console;
  if (entry.origin == OriginClipboard) s.link = entry.link;
  if (entry.origin != OriginLinked) return {s, {}};
  s.name = entry.linked_name;
  s.step = StepSetUp;
  s.tasks[TaskConnect] = {StatusDone, ConnectionLine(s)};
  return {s, RunUndone(s)};
}

Transition Next(const State& state, const Event& event) {
  State s = state;
  if (event.kind == EventWindowClosed) return {s, {Effect{.kind = EffectClose}}};
  // During set-up the console must stay the one the tasks were sent with. With the form already
  // open the event reaches NextForm, which ignores it and so keeps the draft.
  if (event.kind == EventChangeConsole && !s.editing && s.step != StepSetUp) {
    s.step = StepSignIn;
    s.editing = true;
    s.draft = Host(s.console);
    s.draft_error.clear();
    ResetSignIn(s);
    return {s, {Effect{.kind = EffectCancelApproval}}};
  }
  switch (s.step) {
    case StepWelcome:
      if (event.kind != EventContinue) return {s, {}};
      s.step = StepSignIn;
      {
        // Braced values are evaluated left to right, so a call placed inside the return would
        // change s only after it had been copied.
        Effects effects = BeginSignIn(s);
        return {s, effects};
      }
    case StepSignIn: {
      Effects effects = NextSignIn(s, event);
      return {s, effects};
    }
    case StepSetUp: {
      Effects effects = NextSetUp(s, event);
      return {s, effects};
    }
    case StepReady:
      if (event.kind == EventOpenConsole) return {s, {Effect{.kind = EffectOpenURL, .url = s.console}}};
      if (event.kind == EventContinue) return {s, {Effect{.kind = EffectClose}}};
      return {s, {}};
  }
  return {s, {}};
}

}  // namespace vorn::macsetup
