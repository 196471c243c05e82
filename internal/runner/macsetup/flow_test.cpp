// Transcripts of the first-run flow: an entry and events in; states, effects
// and screens out.
#include "internal/runner/macsetup/flow.h"

#include <gtest/gtest.h>

#include "internal/runner/macsetup/screens.h"

namespace vorn::macsetup {
namespace {

const std::string kConsole = "https://c.example/team";
const std::string kCode = "AbCdEfGh12345678";

// Feeds events one by one and keeps what the last one gave.
struct Transcript {
  explicit Transcript(const Entry& entry) {
    auto t = Start(entry);
    state = t.state;
    effects = t.effects;
  }
  // Effects are replaced, not collected, so after a chain of events only those of the last one can
  // be checked.
  Transcript& operator<<(const Event& e) {
    auto t = Next(state, e);
    state = t.state;
    effects = t.effects;
    return *this;
  }
  State state;
  std::vector<Effect> effects;
};

Event Ev(EventKind kind) { return Event{.kind = kind}; }
// The attempt has to equal the state's current one for the flow to accept the result; an older
// number plays a late answer.
Event Result(EventKind kind, int attempt, std::string text = "", std::string url = "") {
  return Event{.kind = kind, .attempt = attempt, .text = std::move(text), .url = std::move(url)};
}
// An empty error means success, and text is then the task's detail or, for TaskConnect, the
// machine's name.
Event Finished(Task task, std::string text, std::string error = "") {
  return Event{.kind = EventTaskFinished, .text = std::move(text), .task = task, .error = std::move(error)};
}

// Gives the first block of type T, or null if there is none. The pointer leads into the screen
// passed in, so it must not be used after a temporary Screen is gone.
template <class T>
const T* Find(const Screen& screen) {
  for (const Block& b : screen.blocks)
    if (const T* t = std::get_if<T>(&b)) return t;
  return nullptr;
}

TEST(FlowTest, ContinueAsksForApprovalAndStaleResultsChangeNothing) {
  Transcript run(Entry{kConsole, OriginDownload});
  EXPECT_EQ(run.state.step, StepWelcome);
  EXPECT_TRUE(run.effects.empty());

  run << Ev(EventContinue);
  EXPECT_EQ(run.state.step, StepSignIn);
  EXPECT_EQ(run.state.phase, PhaseRequesting);
  // The attempt is 2 because starting a sign-in from 0 raises it twice.
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectRequestApproval, .console = kConsole, .attempt = 2}}));
  EXPECT_EQ(std::get<Waiting>(Render(run.state).blocks[0]).text, "Asking c.example/team for a code\u2026");

  // Open Browser before a code has arrived does nothing.
  const State requesting = run.state;
  run << Ev(EventOpenBrowser);
  EXPECT_EQ(run.state, requesting);
  EXPECT_TRUE(run.effects.empty());

  run << Result(EventCodeReceived, 2, "WXYZ-1234", "https://c.example/device?via=mac-app");
  EXPECT_EQ(run.state.phase, PhaseWaiting);
  Screen waiting = Render(run.state);
  // No link has expired, so no note comes first: the choices are block 0 and the code is block 1.
  EXPECT_EQ(std::get<Code>(waiting.blocks[1]).value, "WXYZ-1234");
  EXPECT_EQ(std::get<Choices>(waiting.blocks[0]).items[1].qr, "https://c.example/device?via=mac-app");
  run << Ev(EventOpenBrowser);
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectOpenURL, .url = "https://c.example/device?via=mac-app"}}));
  // Opening the page set browser_opened, which changes the label but leaves the button usable.
  EXPECT_EQ(std::get<Choices>(Render(run.state).blocks[0]).items[0].button->label, "Open Again");

  // Back cancels the wait; what the old attempt reports later is ignored.
  run << Ev(EventBack);
  EXPECT_EQ(run.state.step, StepWelcome);
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectCancelApproval}}));
  run << Ev(EventContinue);
  // Back raised the attempt from 2 to 3 and the new sign-in added two more.
  EXPECT_EQ(run.effects[0].attempt, 5);
  const State fresh = run.state;
  // All four kinds of sign-in result are sent with attempt 2 while the state is at 5, so Stale has
  // to drop each of them before its handler runs.
  for (EventKind kind : {EventApproved, EventCodeReceived, EventLinkFailed, EventApprovalFailed}) {
    run << Result(kind, 2, "late");
    EXPECT_EQ(run.state, fresh) << kind;
    EXPECT_TRUE(run.effects.empty()) << kind;
  }

  // The same kind of event with the current attempt does get through.
  run << Result(EventApprovalFailed, 5, "The code expired. Try again.");
  EXPECT_EQ(run.state.phase, PhaseFailed);
  Screen failed = Render(run.state);
  EXPECT_EQ(failed.blocks, (std::vector<Block>{Note{ToneError, "The code expired. Try again."}}));
  EXPECT_EQ(failed.primary, (Button{"Try Again", EventRetry}));
}

TEST(FlowTest, TheFormKeepsTheUntrimmedDraftWithTheAddressError) {
  Transcript run(Entry{kConsole, OriginDefault});
  run << Ev(EventChangeConsole);
  EXPECT_TRUE(run.state.editing);
  // The draft starts as the host form of the console, without the scheme.
  EXPECT_EQ(run.state.draft, "c.example/team");
  // The cancel effect is sent even from the welcome step, where no approval has been requested
  // yet.
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectCancelApproval}}));

  // The outer spaces show which text is used where: the draft keeps them, while the error quotes
  // the trimmed address.
  run << Event{.kind = EventSubmitConsole, .text = " two words "};
  EXPECT_TRUE(run.state.editing);
  EXPECT_EQ(run.state.draft, " two words ");
  EXPECT_TRUE(run.effects.empty());
  Screen form = Render(run.state);
  EXPECT_EQ(form.title, "Choose your console");
  EXPECT_EQ(form.blocks[0], Block(Field{"Console address", " two words ", "console.vorn.dev"}));
  // The owner's message is shown as it is, not passed through sentence.
  EXPECT_EQ(std::get<Note>(form.blocks[1]).text, run.state.draft_error);
  EXPECT_TRUE(run.state.draft_error.starts_with("\"two words\" is not a console address."));

  // A link code in the fragment redeems at once.
  run << Event{.kind = EventSubmitConsole, .text = "other.example/#link=" + kCode};
  EXPECT_FALSE(run.state.editing);
  EXPECT_EQ(run.state.phase, PhaseRedeeming);
  // The attempt is 3 by now: opening the form made it 1, the rejected address left it there and
  // this submit added two. Reading it from the state keeps the check free of that count.
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectRedeemLink,
                                               .console = "https://other.example",
                                               .link = kCode,
                                               .attempt = run.state.attempt}}));
  EXPECT_EQ(Render(run.state).title, "Signing in");
  EXPECT_EQ(Find<Note>(Render(run.state)), nullptr) << "the welcome note is only for a clipboard entry";

  // A failed redemption turns to device approval and says so.
  run << Result(EventLinkFailed, run.state.attempt);
  EXPECT_TRUE(run.state.link_expired);
  EXPECT_EQ(run.effects[0].kind, EffectRequestApproval);
  // The expiry note is pushed before the blocks of the phase, which makes it block 0.
  EXPECT_EQ(std::get<Note>(Render(run.state).blocks[0]).text,
            "The approval from your download has expired. Approve this Mac again below.");
  // Submitting another address starts afresh, so the note about the old link must not follow the
  // owner to the new console.
  run << Ev(EventChangeConsole) << Event{.kind = EventSubmitConsole, .text = "c.example"};
  EXPECT_FALSE(run.state.link_expired);
}

TEST(FlowTest, ALinkedStartRunsOnlyTheUndoneTasksAndCanLookAtTheForm) {
  // A linked start already has its name and connection, so it skips welcome and sign-in and opens
  // at set-up.
  Transcript run(Entry{kConsole, OriginLinked, "", "Studio Mac", true});
  EXPECT_EQ(run.state.step, StepSetUp);
  // TaskConnect is missing because Start marks it done, and session and attempt keep their
  // defaults because no sign-in took place.
  EXPECT_EQ(run.effects,
            (std::vector<Effect>{
                {.kind = EffectRunTasks, .console = kConsole, .tasks = {TaskCopyApp, TaskBackground, TaskCommand}}}));
  // The screen gets a name because the checklist reference below points into it and would dangle
  // with a temporary.
  const Screen setting_up_screen = Render(run.state);
  const Checklist& list = std::get<Checklist>(setting_up_screen.blocks[0]);
  // The task has no detail of its own yet, so the line comes from the entry's in_applications
  // flag.
  EXPECT_EQ(list.items[TaskCopyApp].detail, "Already in Applications");
  EXPECT_EQ(list.items[TaskConnect],
            (Check{"Connect this Mac", "As \u201cStudio Mac\u201d on c.example/team", StatusDone}));

  // Use another console during set-up does nothing.
  const State setting_up = run.state;
  run << Ev(EventChangeConsole);
  EXPECT_EQ(run.state, setting_up);

  // TaskConnect counts as done from the start, so the third result here completes the set and
  // moves the flow to ready. No started events are needed for that.
  for (Task t : {TaskCopyApp, TaskBackground, TaskCommand}) run << Finished(t, "ok");
  EXPECT_EQ(run.state.step, StepReady);
  Screen ready = Render(run.state);
  for (const StepMark& m : ready.steps) EXPECT_EQ(m.mark, MarkDone);
  EXPECT_EQ(ready.lead,
            "\u201cStudio Mac\u201d is connected to c.example/team. Vorn runs in the background and starts when you "
            "log in.");

  run << Ev(EventChangeConsole);
  EXPECT_EQ(run.state.step, StepSignIn);
  // Opening the form changed neither the console nor the tasks, so a linked entry can return
  // straight to ready.
  run << Ev(EventCancel);
  EXPECT_EQ(run.state.step, StepReady);
  EXPECT_TRUE(run.effects.empty());
  run << Ev(EventOpenConsole);
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectOpenURL, .url = kConsole}}));
  run << Ev(EventWindowClosed);
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectClose}}));
}

TEST(FlowTest, ARetryAfterAFailedConnectRunsConnectBackgroundAndCommand) {
  Transcript run(Entry{kConsole, OriginClipboard, kCode});
  // The welcome bullets are block 0, and the clipboard note follows them.
  EXPECT_EQ(std::get<Note>(Render(run.state).blocks[1]).text,
            "You approved this Mac on c.example/team when you downloaded Vorn, so there is nothing to sign in.");
  run << Ev(EventContinue);
  EXPECT_EQ(run.effects[0].kind, EffectRedeemLink);
  // After an approval all four tasks are sent, and the session travels with them.
  run << Result(EventApproved, run.state.attempt, "sess_1");
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectRunTasks,
                                               .console = kConsole,
                                               .session = "sess_1",
                                               .tasks = {TaskCopyApp, TaskConnect, TaskBackground, TaskCommand}}}));
  // The copy succeeds and connecting fails, while the last two tasks never report and stay
  // pending.
  run << Event{.kind = EventTaskStarted, .task = TaskCopyApp} << Finished(TaskCopyApp, "Copied")
      << Event{.kind = EventTaskStarted, .task = TaskConnect}
      << Finished(TaskConnect, "", "could not connect: console said no");
  Screen stopped = Render(run.state);
  EXPECT_EQ(stopped.title, "Setup stopped");
  // The error arrives in lower case; sentence raises its first letter for display.
  EXPECT_EQ(std::get<Note>(stopped.blocks[1]).text, "Could not connect: console said no");
  // A failure stores no detail, so the line falls back to the planned one.
  EXPECT_EQ(std::get<Checklist>(stopped.blocks[0]).items[TaskConnect].detail, "To c.example/team");

  run << Ev(EventRetry);
  // The session is still there because only a successful connect clears it, and the copied app is
  // not copied again.
  EXPECT_EQ(run.effects, (std::vector<Effect>{{.kind = EffectRunTasks,
                                               .console = kConsole,
                                               .session = "sess_1",
                                               .tasks = {TaskConnect, TaskBackground, TaskCommand}}}));
  EXPECT_EQ(run.state.error, "");
  // The first retry cleared the error, so a second press cannot send the same tasks twice.
  run << Ev(EventRetry);
  EXPECT_TRUE(run.effects.empty()) << "Try Again without an error does nothing";

  // On success the text is the machine's name, from which the flow builds the detail itself.
  run << Finished(TaskConnect, "Studio Mac");
  EXPECT_EQ(run.state.session, "");
  EXPECT_EQ(run.state.tasks[TaskConnect].detail, "As \u201cStudio Mac\u201d on c.example/team");
}

TEST(ScreensTest, StepMarksFollowTheStep) {
  State s;
  s.step = StepSignIn;
  std::vector<Mark> marks;
  for (const StepMark& m : Render(s).steps) marks.push_back(m.mark);
  // StepSignIn is 1, so index 0 is done, index 1 is current and indexes 2 and 3 are still to come.
  EXPECT_EQ(marks, (std::vector<Mark>{MarkDone, MarkCurrent, MarkUpcoming, MarkUpcoming}));
  s.editing = true;
  s.phase = PhaseFailed;
  EXPECT_EQ(Render(s).title, "Choose your console") << "the form wins whatever the phase";
}

TEST(ScreensTest, SentenceUpperCasesTheFirstRuneOnly) {
  // The rows cover ASCII, text already in upper case, empty text, accented Latin, Cyrillic, a
  // digit and a byte that is not valid UTF-8. That last literal is split because a hex escape
  // would otherwise take the letters abc as further digits.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"could not start Vorn", "Could not start Vorn"},
           {"Already", "Already"},
           {"", ""},
           {"\u00e9chec", "\u00c9chec"},
           {"\u0444\u0430\u0439\u043b", "\u0424\u0430\u0439\u043b"},
           {"1 thing", "1 thing"},
           {"\xff"
            "abc",
            "\xff"
            "abc"},
       }) {
    EXPECT_EQ(sentence(in), want) << in;
  }
}

}  // namespace
}  // namespace vorn::macsetup
