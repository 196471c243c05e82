// The Mac app: when a run is the app, and the driver between the first-run
// flow, the set-up window and the set-up work. The driver decides nothing
// about the conversation (Next does); it stores the one current state,
// shows its screen, and performs the effects in tasks whose outcomes come
// back as events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vorn/app_work.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/macsetup/flow.h"
#include "internal/runner/macwindow/window.h"

namespace vorn::cmd {

// The bundle folder of the running executable when this run is the app (no
// arguments, TERM empty, the executable inside a bundle); else "".
std::string OpenedAsApp(const std::vector<std::string>& args, std::string_view term);

// Where set-up installs the app opened from bundle: the bundle itself when
// it already lies in /Applications or <home>/Applications, else
// <home>/Applications/Vorn.app.
std::string InstallTarget(const std::string& bundle, const std::string& home);

// Runs the app for bundle: the set-up window, or the dialogs when the
// window cannot open. Returns the exit status.
int RunApp(const base::Context& ctx, const std::string& bundle);

// The sentence the sign-in screen shows for a failed approval at console.
std::string ApprovalError(const std::string& console, const base::Error& err);

class AppShell {
 public:
  // ctx ends the work's tasks; the shell also ends them when it goes.
  AppShell(const base::Context& ctx, SetupWork& work);
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // Opens the window and starts the flow at entry. Main thread.
  base::Status Open(const macsetup::Entry& entry);
  // Runs the window's event loop until the window quits or the context the
  // shell was made with ends (Ctrl-C, SIGTERM). Main thread, after Open.
  void Run();
  // The window's event callback and every task's report; never waits for
  // the main thread.
  void Dispatch(const macsetup::Event& event);

  // Valid after Open.
  macwindow::Window& window() { return *window_; }
  // A copy of the current state.
  macsetup::State State();

 private:
  void Apply(const macsetup::Transition& t, std::unique_lock<std::mutex>& held);
  void Perform(const macsetup::Effect& effect);
  base::Context NewApproval();
  void Approve(const base::Context& ctx, const macsetup::Effect& effect);
  void SetUp(const macsetup::Effect& effect);
  void Spawn(std::function<void()> fn);

  base::Context ctx_;
  base::CancelFunc stop_;
  SetupWork& work_;
  std::unique_ptr<macwindow::Window> window_;

  std::mutex mu_;
  macsetup::State state_;             // guarded by mu_
  base::CancelFunc cancel_approval_;  // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;  // guarded by tasks_mu_
};

}  // namespace vorn::cmd
