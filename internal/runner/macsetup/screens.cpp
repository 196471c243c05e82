/*
 * Turns a flow state into the text, blocks and buttons of one screen, without changing the state.
 * Render picks the builder by step, and within sign-in by whether the address form is open, then
 * adds the four step marks itself. Buttons carry only an event kind, so each builder has to offer
 * events that Next acts on in that step. Failure texts pass through sentence, except the address
 * error, and checklist lines come from taskDetail, which prefers what a task has reported.
 */
#include "internal/runner/macsetup/screens.h"

#include "internal/base/quote.h"
#include "internal/runner/macsetup/address.h"

namespace vorn::macsetup {
namespace {

// Shared by the welcome, sign-in and ready screens. Set-up leaves it out because Next ignores the
// event during that step.
const Button kChangeConsole{"Use another console\u2026", EventChangeConsole};

// The upper case of the lower-case letters of the Latin, Greek and Cyrillic
// alphabets; every other rune is its own upper case.
char32_t UpperRune(char32_t r) {
  if (r >= U'a' && r <= U'z') return r - 0x20;
  // In these blocks the capital lies 0x20 below the small letter, so U+00E9 becomes U+00C9. U+00F7
  // is the division sign, and final sigma U+03C2 would land on U+03A2, which is no letter, so both
  // stay as they are.
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7) || (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) || (r >= 0x430 && r <= 0x44F)) {
    return r - 0x20;
  }
  // The capital of this letter lies outside its own block, so no fixed offset fits.
  if (r == 0xFF) return 0x178;
  // These Cyrillic letters lie 0x50 above their capitals: U+0451 becomes U+0401.
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if (r >= 0x100 && r <= 0x17F && r % 2 == 1 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F &&
      !(r >= 0x139 && r <= 0x148)) {
    return r - 1;
  }
  return r;
}

Screen Welcome(const State& s) {
  Screen screen{
      .title = "Welcome to Vorn",
      .lead = "Vorn lets coding agents work on this Mac while you steer them from your phone or any browser."};
  screen.blocks.push_back(Bullets{{
      {"folder", "Only the projects you choose",
       "Agents work in the folders you allow, with your own tools and sign-ins."},
      {"moon.zzz", "Runs in the background", "Vorn starts when you log in and stays out of the Dock."},
      {"iphone", "Steer it from anywhere", "Start, follow and review agents' work from your phone."},
  }});
  if (s.entry.origin == OriginClipboard) {
    screen.blocks.push_back(Note{ToneSuccess, "You approved this Mac on " + Host(s.console) +
                                                  " when you downloaded Vorn, so there is nothing to sign in."});
  }
  screen.primary = Button{"Continue", EventContinue};
  screen.aside = kChangeConsole;
  return screen;
}

Screen SignIn(const State& s) {
  const std::string host = Host(s.console);
  Screen screen{.title = "Sign in to connect this Mac",
                .lead = "Approve this Mac from your Vorn account on " + host + ". Use whichever device is signed in."};
  screen.secondary = Button{"Back", EventBack};
  screen.aside = kChangeConsole;
  // This never meets PhaseRedeeming: the flow clears the link when it sets link_expired, and
  // clears link_expired when it stores a new link.
  if (s.link_expired) {
    screen.blocks.push_back(
        Note{ToneInfo, "The approval from your download has expired. Approve this Mac again below."});
  }
  switch (s.phase) {
    // BeginSignIn leaves PhaseIdle within the same call, so this case serves states built by hand,
    // such as the one in the step mark test.
    case PhaseIdle:
    case PhaseRequesting: screen.blocks.push_back(Waiting{"Asking " + host + " for a code\u2026"}); break;
    case PhaseRedeeming:
      screen.title = "Signing in";
      screen.lead = "You approved this Mac on " + host + " when you downloaded Vorn.";
      screen.blocks.push_back(Waiting{"Checking the approval with " + host + "\u2026"});
      break;
    case PhaseWaiting:
      // The same approval address is reached in two ways: the button opens it here through the
      // flow, and the phone reads it from the QR code, which needs no event.
      screen.blocks.push_back(Choices{{
          {"laptopcomputer", "On this Mac", "Opens the approval page in your browser.",
           Button{s.browser_opened ? "Open Again" : "Open Browser", EventOpenBrowser}, ""},
          {"iphone", "On your phone", "Scan with the Camera app, then approve.", std::nullopt, s.approve_url},
      }});
      screen.blocks.push_back(Code{"Code", s.user_code, "The page shows the same code."});
      screen.blocks.push_back(Waiting{"Waiting for your approval\u2026"});
      break;
    case PhaseFailed:
      screen.blocks.push_back(Note{ToneError, sentence(s.error)});
      screen.primary = Button{"Try Again", EventRetry};
      break;
  }
  return screen;
}

Screen ChooseConsole(const State& s) {
  Screen screen{
      .title = "Choose your console",
      .lead = "Enter the address of the Vorn console you use. It is what your browser shows when Vorn is open."};
  screen.blocks.push_back(Field{"Console address", s.draft, Host(kDefaultConsoleURL)});
  // The address error is written for the owner already: shown as it is.
  if (!s.draft_error.empty()) screen.blocks.push_back(Note{ToneError, s.draft_error});
  screen.primary = Button{"Continue", EventSubmitConsole};
  screen.secondary = Button{"Cancel", EventCancel};
  return screen;
}

Screen SetUp(const State& s) {
  // Indexed by Task value, so the order must match the enum.
  static constexpr const char* kLabels[kTaskCount] = {"Copy Vorn to Applications", "Connect this Mac",
                                                      "Run in the background", "Add the vorn command"};
  Screen screen{.title = "Setting up this Mac", .lead = "This takes a few seconds."};
  Checklist list;
  for (int t = 0; t < kTaskCount; ++t) {
    list.items.push_back({kLabels[t], taskDetail(static_cast<Task>(t), s), s.tasks[t].status});
  }
  screen.blocks.push_back(std::move(list));
  // An error keeps the checklist and adds the only button of this screen. NextSetUp accepts a
  // retry under the same condition, so the button appears just when it works.
  if (!s.error.empty()) {
    screen.title = "Setup stopped";
    screen.lead = "Vorn could not finish. Nothing is lost: try again.";
    screen.blocks.push_back(Note{ToneError, sentence(s.error)});
    screen.primary = Button{"Try Again", EventRetry};
  }
  return screen;
}

Screen Ready(const State& s) {
  const std::string host = Host(s.console);
  Screen screen{.title = "This Mac is connected",
                .lead = "\u201c" + s.name + "\u201d is connected to " + host +
                        ". Vorn runs in the background and starts when you log in."};
  screen.blocks.push_back(Choices{{
      {"laptopcomputer", "On this Mac", "Choose the projects agents may work in, and sign your agents in.",
       Button{"Open Console", EventOpenConsole, false, true}, ""},
      {"iphone", "On your phone", "Scan to open Vorn, then add it to your Home Screen.", std::nullopt, s.console},
  }});
  // In the ready step EventContinue gives EffectClose, so Done closes the window.
  screen.secondary = Button{"Done", EventContinue};
  screen.aside = kChangeConsole;
  return screen;
}

}  // namespace

std::string sentence(std::string_view text) {
  // Returning early means there is always a first rune to decode below.
  if (text.empty()) return "";
  auto [rune, size] = base::DecodeRune(text);
  std::string out;
  base::AppendRune(out, UpperRune(rune));
  // A rune that is its own upper case should encode to as many bytes as were read. Another length
  // means the decoder put a substitute in place of bad input, so the original bytes go back in, as
  // for a leading 0xFF.
  if (out.size() != size && UpperRune(rune) == rune) out = std::string(text.substr(0, size));  // invalid UTF-8 kept
  out += text.substr(size);
  return out;
}

// The task is used as an index without a check, so it must be 0 to 3. A failed task that has no
// stored detail shows its planned line again.
std::string taskDetail(Task task, const State& s) {
  if (!s.tasks[task].detail.empty()) return s.tasks[task].detail;
  switch (task) {
    case TaskCopyApp:
      return s.entry.in_applications ? "Already in Applications" : "Into the Applications folder of your home";
    case TaskConnect: return "To " + Host(s.console);
    case TaskBackground: return "Starts when you log in";
    case TaskCommand: return "For Terminal: vorn status, vorn doctor";
  }
  return "";
}

Screen Render(const State& s) {
  Screen screen;
  switch (s.step) {
    case StepWelcome: screen = Welcome(s); break;
    // The form is checked before the phase, so an open form shows even over a failed sign-in.
    case StepSignIn: screen = s.editing ? ChooseConsole(s) : SignIn(s); break;
    case StepSetUp: screen = SetUp(s); break;
    case StepReady: screen = Ready(s); break;
  }
  static constexpr const char* kTitles[] = {"Welcome", "Sign in", "Set up", "Ready"};
  for (int i = 0; i < 4; ++i) {
    // The ready step marks itself done too, since nothing is left to do. In set-up, step 2, the
    // marks are done, done, current, upcoming.
    const Mark mark = (i < s.step || s.step == StepReady) ? MarkDone : i == s.step ? MarkCurrent : MarkUpcoming;
    screen.steps.push_back({kTitles[i], mark});
  }
  return screen;
}

}  // namespace vorn::macsetup
