#include "cmd/vorn/app_preview.h"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cmd/vorn/app_shell.h"
#include "cmd/vorn/interrupt.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/runner/macsetup/address.h"

namespace vorn::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUserCode = "KPQS-ZNCA";
constexpr std::string_view kLinkCode = "sample-grant-4718263950";
constexpr std::string_view kSession = "trial-bearer-xy";
constexpr std::string_view kMachine = "MacBook Pro";
// Without snapshots the sign-in screen moves on by itself this long after
// the start.
constexpr auto kAutoApprove = 8s;

base::Status Pause(const base::Context& ctx, base::Duration d) { return base::SleepCtx(ctx, d); }

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

}  // namespace

void PreviewWork::Open(const std::string& address) { std::cout << "would open " << address << "\n" << std::flush; }

bool PreviewWork::FailsNow(std::string_view what) {
  std::lock_guard lk(mu_);
  if (failed_ || fail_ != what) return false;
  failed_ = true;
  return true;
}

base::Result<std::string> PreviewWork::Redeem(const base::Context& ctx, const std::string&, const std::string&) {
  VORN_RETURN_IF_ERROR(Pause(ctx, 1500ms));
  return std::string(kSession);
}

base::Result<deviceflow::Code> PreviewWork::RequestCode(const base::Context& ctx, const std::string& console) {
  VORN_RETURN_IF_ERROR(Pause(ctx, 400ms));
  if (FailsNow("sign-in")) {
    return base::Fail(
        base::Wrap(base::Errorf("lookup {}: no such host", macsetup::Host(console)), "reach {}", console));
  }
  std::string compact(kUserCode);
  std::erase(compact, '-');
  return deviceflow::Code{.user_code = std::string(kUserCode),
                          .verification_uri = console + "/device",
                          .verification_uri_complete = console + "/device?user_code=" + compact,
                          .expires_in = 600,
                          .interval = 5};
}

base::Result<std::string> PreviewWork::WaitForApproval(const base::Context& ctx, const std::string&,
                                                       const deviceflow::Code&) {
  const base::Event events[] = {approve_, ctx.Done()};
  base::WaitAny(events);
  if (!approve_.Closed()) return base::Fail(ctx.Err().error());
  return std::string(kSession);
}

base::Result<std::string> PreviewWork::Run(const base::Context& ctx, macsetup::Task task, const std::string&,
                                           const std::string&) {
  VORN_RETURN_IF_ERROR(Pause(ctx, 500ms));
  switch (task) {
    case macsetup::TaskCopyApp: return std::string("In ~/Applications");
    case macsetup::TaskConnect:
      if (FailsNow("connect")) {
        return base::Failf("could not connect this Mac to {}: the console did not answer in time",
                           macsetup::Host(macsetup::kDefaultConsoleURL));
      }
      return std::string(kMachine);
    case macsetup::TaskBackground: return std::string("Starts when you log in");
    case macsetup::TaskCommand: return std::string("In ~/.local/bin: vorn status, vorn doctor");
  }
  return std::string();
}

void WalkScreens(const base::Context& ctx, AppShell& shell, PreviewWork& work, const std::string& entry,
                 const std::string& folder) {
  using macsetup::State;
  // The walk moves on what the flow has reached, never on time, so a slow
  // machine saves the same screens. A screen is drawn on the window's queue
  // before a snapshot queued after it, so the snapshot shows the state that
  // was waited for.
  auto until = [&](const std::function<bool(const State&)>& reached) {
    while (!reached(shell.State())) {
      if (!Pause(ctx, 20ms)) return false;
    }
    return true;
  };
  int counter = 0;
  auto snapshot = [&](const std::string& name) {
    if (ctx.IsDone()) return false;
    const std::string path = fmt::format("{}/{:02d}-{}.png", folder, ++counter, name);
    base::Event done;
    shell.window().Do([&shell, path, done] {
      if (auto st = base::WriteFileInPlace(path, shell.window().Snapshot(), 0644); !st) {
        std::cerr << fmt::format("write {}: {}\n", path, st.error()) << std::flush;
      }
      done.Close();
    });
    const base::Event events[] = {done, ctx.Done()};
    return base::WaitAny(events) == 0;
  };
  auto send = [&](macsetup::EventKind kind, std::string text = "") {
    shell.Dispatch({.kind = kind, .text = std::move(text)});
  };
  auto code_shown = [](const State& s) { return !s.editing && s.phase == macsetup::PhaseWaiting; };
  if (entry == "linked") {
    if (!snapshot("set-up")) return;
  } else if (entry == "approved") {
    if (!snapshot("welcome-approved")) return;
    send(macsetup::EventContinue);
    if (!until([](const State& s) { return s.phase == macsetup::PhaseRedeeming; }) || !snapshot("signing-in")) return;
  } else {
    if (!snapshot("welcome")) return;
    send(macsetup::EventContinue);
    if (work.fail() == "sign-in") {
      if (!until([](const State& s) { return s.phase == macsetup::PhaseFailed; }) || !snapshot("sign-in-failed")) {
        return;
      }
      send(macsetup::EventRetry);
    }
    if (!until(code_shown) || !snapshot("sign-in")) return;
    send(macsetup::EventChangeConsole);
    if (!until([](const State& s) { return s.editing; }) || !snapshot("choose-console")) return;
    send(macsetup::EventSubmitConsole, "two words");
    if (!until([](const State& s) { return !s.draft_error.empty(); }) || !snapshot("choose-console-error")) return;
    send(macsetup::EventSubmitConsole, macsetup::Host(macsetup::kDefaultConsoleURL));
    if (!until(code_shown)) return;
    work.ApproveNow();
    if (!until([](const State& s) {
          return s.step == macsetup::StepSetUp && s.tasks[0].status != macsetup::StatusPending;
        }) ||
        !snapshot("set-up")) {
      return;
    }
  }
  auto ready_or_failed = [](const State& s) { return s.step == macsetup::StepReady || !s.error.empty(); };
  if (!until(ready_or_failed)) return;
  if (shell.State().step != macsetup::StepReady) {
    if (!snapshot("set-up-failed")) return;
    send(macsetup::EventRetry);
    if (!until([](const State& s) { return s.step == macsetup::StepReady; })) return;
  }
  if (snapshot("ready")) shell.window().Quit();
}

CommandResult CmdAppPreview(const base::Context& ctx, Args args) {
  std::string entry_word, fail, appearance, snapshots;
  base::FlagSet flags("app-preview");
  flags.StringVar(&entry_word, "entry", "new",
                  "how Vorn was opened: new, approved (from the console's Download button) or linked");
  flags.StringVar(&fail, "fail", "",
                  "what fails once: connect (the Set up step) or sign-in (the console cannot be reached)");
  flags.StringVar(&appearance, "appearance", "", "light or dark; the Mac's own when empty");
  flags.StringVar(&snapshots, "snapshots", "", "save every screen as a PNG in this folder, then quit");
  if (auto ended = ParseFlags(flags, args)) return *ended;

  PreviewWork work(fail);
  AppShell shell(ctx, work);
  auto [walk_ctx, stop_walk] = base::WithCancel(ctx);
  macsetup::Entry entry{.console = std::string(macsetup::kDefaultConsoleURL)};
  if (entry_word == "linked") {
    entry.origin = macsetup::OriginLinked;
    entry.linked_name = std::string(kMachine);
    entry.in_applications = true;
  } else if (entry_word == "approved") {
    entry.origin = macsetup::OriginClipboard;
    entry.link = std::string(kLinkCode);
  }
  if (!snapshots.empty()) VORN_RETURN_IF_ERROR(base::MkdirAll(snapshots, 0755));
  if (auto opened = shell.Open(entry); !opened) {
    // Without the stand-in nothing says where a window can come from.
    if (Getenv(macwindow::kTestWindowEnv).empty()) {
      return base::Failf("{}; set {} to a folder and the window is drawn there instead:  {}", opened.error().Message(),
                         macwindow::kTestWindowEnv, kPreviewWithoutWindows);
    }
    return base::Fail(opened.error());
  }
  if (appearance == "light" || appearance == "dark") shell.window().SetDark(appearance == "dark");

  std::jthread helper;
  if (!snapshots.empty()) {
    helper = std::jthread([&, walk_ctx] { WalkScreens(walk_ctx, shell, work, entry_word, snapshots); });
  } else {
    helper = std::jthread([&, walk_ctx] {
      if (Pause(walk_ctx, kAutoApprove)) work.ApproveNow();
    });
  }
  shell.Run();
  stop_walk();
  // Left with Ctrl-C or SIGTERM: the shell's status for the signal, as
  // every foreground command ends.
  if (const int sig = InterruptSignalOf(ctx); sig != 0) return InterruptStatus(sig);
  return kExitOK;
}

}  // namespace vorn::cmd
