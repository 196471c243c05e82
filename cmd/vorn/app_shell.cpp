#include "cmd/vorn/app_shell.h"

#include <iostream>

#include <fmt/format.h>

#include "cmd/vorn/app_dialogs.h"
#include "cmd/vorn/app_entry.h"
#include "cmd/vorn/interrupt.h"
#include "internal/base/files.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macsetup/address.h"
#include "internal/runner/macsetup/screens.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

using macsetup::Effect;
using macsetup::Event;

std::string UserHomeOrEmpty() {
  auto home = paths::UserHome();
  return home ? *home : "";
}

// A failure to reach the console at all: every transport failure of the
// sign-in calls is wrapped as "reach <console>: <cause>".
bool Unreachable(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause())
    if (e->Message().starts_with("reach ")) return true;
  return false;
}

}  // namespace

std::string OpenedAsApp(const std::vector<std::string>& args, std::string_view term) {
  if (!args.empty() || !term.empty()) return "";
  auto exe = base::ExecutablePath();
  return exe ? macapp::BundleOf(*exe) : "";
}

std::string InstallTarget(const std::string& bundle, const std::string& home) {
  const std::string apps = paths::Join(home, "Applications");
  const size_t slash = bundle.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : bundle.substr(0, slash);
  if (parent == "/Applications" || parent == apps) return bundle;
  return paths::Join(apps, "Vorn.app");
}

std::string ApprovalError(const std::string& console, const base::Error& err) {
  const std::string host = macsetup::Host(console);
  if (base::Is(err, deviceflow::ErrDenied()))
    return "The approval was denied. Try again, and press Approve on the page.";
  if (base::Is(err, deviceflow::ErrExpired()))
    return "The code expired before it was approved. Try again for a new one.";
  if (base::Is(err, deviceflow::ErrNotConsole())) {
    return host + " is not a Vorn console. Check the address with Use another console.";
  }
  if (Unreachable(err)) {
    return "Could not reach " + host + ". Check that this Mac is online and try again, or use another console.";
  }
  return fmt::format("Could not sign in with {}: {}", host, err.Message());
}

AppShell::AppShell(const base::Context& ctx, SetupWork& work) : work_(work) {
  std::tie(ctx_, stop_) = base::WithCancel(ctx);
}

AppShell::~AppShell() {
  stop_();
  // A task may still start another as it reports its end: join until none
  // is left.
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    tasks.clear();  // joins
  }
}

macsetup::State AppShell::State() {
  std::lock_guard lk(mu_);
  return state_;
}

base::Status AppShell::Open(const macsetup::Entry& entry) {
  VORN_ASSIGN_OR_RETURN(window_, macwindow::Window::Open(macapp::IconBytes(), [this](const Event& e) { Dispatch(e); }));
  std::unique_lock lk(mu_);
  Apply(macsetup::Start(entry), lk);
  return base::Ok();
}

void AppShell::Run() {
  // The event loop waits on its own queue only; this watcher turns the end
  // of ctx into a quit queued there.
  base::Event ran;
  std::jthread quit_on_end([this, ran] {
    const base::Event events[] = {ran, ctx_.Done()};
    if (base::WaitAny(events) == 1) window_->Quit();
  });
  window_->Run();
  ran.Close();
}

void AppShell::Dispatch(const Event& event) {
  std::unique_lock lk(mu_);
  Apply(macsetup::Next(state_, event), lk);
}

void AppShell::Apply(const macsetup::Transition& t, std::unique_lock<std::mutex>& held) {
  // Storing and handing over under one hold of mu_: the window always ends
  // up drawing the newest state's screen.
  state_ = t.state;
  window_->Show(macsetup::Render(state_));
  held.unlock();
  for (const Effect& e : t.effects) Perform(e);
}

void AppShell::Perform(const Effect& effect) {
  switch (effect.kind) {
    case macsetup::EffectRedeemLink:
      // Not cancelled by Back or another console: a late outcome carries an
      // old attempt, which the flow ignores.
      Spawn([this, effect] {
        auto token = work_.Redeem(ctx_, effect.console, effect.link);
        if (!token) {
          Dispatch({.kind = macsetup::EventLinkFailed, .attempt = effect.attempt});
        } else {
          Dispatch({.kind = macsetup::EventApproved, .attempt = effect.attempt, .text = *token});
        }
      });
      return;
    case macsetup::EffectRequestApproval: {
      base::Context approval = NewApproval();
      Spawn([this, approval, effect] { Approve(approval, effect); });
      return;
    }
    case macsetup::EffectCancelApproval: (void)NewApproval(); return;
    case macsetup::EffectOpenURL: work_.Open(effect.url); return;
    case macsetup::EffectRunTasks: Spawn([this, effect] { SetUp(effect); }); return;
    case macsetup::EffectClose:
      // The work ends with the window: nothing it started goes on (nothing
      // is installed) once the owner closed it, however soon the process
      // itself ends.
      stop_();
      window_->Quit();
      return;
  }
}

base::Context AppShell::NewApproval() {
  std::lock_guard lk(mu_);
  if (cancel_approval_) cancel_approval_();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel_approval_ = cancel;
  return ctx;
}

void AppShell::Approve(const base::Context& ctx, const Effect& effect) {
  auto fail = [&](const base::Error& err) {
    // A wait that a newer attempt or the end of the program cancelled
    // reports nothing.
    if (ctx.IsDone()) return;
    Dispatch(
        {.kind = macsetup::EventApprovalFailed, .attempt = effect.attempt, .text = ApprovalError(effect.console, err)});
  };
  auto code = work_.RequestCode(ctx, effect.console);
  if (!code) return fail(code.error());
  Dispatch({.kind = macsetup::EventCodeReceived,
            .attempt = effect.attempt,
            .text = code->user_code,
            .url = macsetup::ApprovalPage(code->verification_uri_complete)});
  auto token = work_.WaitForApproval(ctx, effect.console, *code);
  if (!token) return fail(token.error());
  Dispatch({.kind = macsetup::EventApproved, .attempt = effect.attempt, .text = *token});
}

void AppShell::SetUp(const Effect& effect) {
  for (macsetup::Task task : effect.tasks) {
    // The app is ending: what is left is not started.
    if (ctx_.IsDone()) return;
    Dispatch({.kind = macsetup::EventTaskStarted, .task = task});
    auto line = work_.Run(ctx_, task, effect.console, effect.session);
    // A task stopped by the end reports nothing.
    if (ctx_.IsDone()) return;
    if (!line) {
      Dispatch({.kind = macsetup::EventTaskFinished, .task = task, .error = line.error().Message()});
      return;
    }
    Dispatch({.kind = macsetup::EventTaskFinished, .text = *line, .task = task});
  }
}

void AppShell::Spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

int RunApp(const base::Context& ctx, const std::string& bundle) {
  const std::string target = InstallTarget(bundle, UserHomeOrEmpty());
  MachineWork work(bundle, target);
  AppShell shell(ctx, work);
  const macsetup::Entry entry = AppEntry(bundle, target);
  if (auto opened = shell.Open(entry); !opened) {
    std::cerr << "setup window: " << opened.error().Message() << "\n" << std::flush;
    return RunDialogApp(ctx, bundle);
  }
  shell.Run();
  if (const int sig = InterruptSignalOf(ctx); sig != 0) return InterruptStatus(sig);
  return 0;
}

}  // namespace vorn::cmd
