// vorn app-preview (hidden): the real set-up window, flow and driver with
// fake work that signs in, fails and finishes on cue, for the people who
// work on the app. With --snapshots it walks every screen by itself and
// saves each as a PNG.
#pragma once

#include <mutex>
#include <string>

#include "cmd/vorn/app_work.h"
#include "cmd/vorn/dispatch.h"
#include "internal/base/event.h"

namespace vorn::cmd {

class AppShell;

// The fake work: nothing touches the network, the bundle or the settings.
class PreviewWork : public SetupWork {
 public:
  // fail: "connect" or "sign-in" fails once; anything else never.
  explicit PreviewWork(std::string fail) : fail_(std::move(fail)) {}
  void Open(const std::string& address) override;
  base::Result<std::string> Redeem(const base::Context& ctx, const std::string& console,
                                   const std::string& link) override;
  base::Result<deviceflow::Code> RequestCode(const base::Context& ctx, const std::string& console) override;
  base::Result<std::string> Run(const base::Context& ctx, macsetup::Task task, const std::string& console,
                                const std::string& session) override;
  base::Result<std::string> WaitForApproval(const base::Context& ctx, const std::string& console,
                                            const deviceflow::Code& code) override;

  // The fake approval happens (only the first call counts).
  void ApproveNow() { approve_.Close(); }
  // True exactly once: the first time it is asked about the failing step.
  bool FailsNow(std::string_view what);
  const std::string& fail() const { return fail_; }

 private:
  base::Event approve_;
  std::string fail_;
  std::mutex mu_;
  bool failed_ = false;  // guarded by mu_
};

// Walks the screens for the entry word, saving NN-<screen>.png into folder,
// then quits the window. Ends early when ctx ends.
void WalkScreens(const base::Context& ctx, AppShell& shell, PreviewWork& work, const std::string& entry,
                 const std::string& folder);

// What gives the preview a window where the system has none: the headless
// stand-in, drawing into the folder VORN_TEST_WINDOW names.
inline constexpr std::string_view kPreviewWithoutWindows =
    "VORN_TEST_WINDOW=/tmp/window vorn app-preview --snapshots /tmp/screens";

// vorn app-preview [--entry new|approved|linked] [--fail connect|sign-in]
// [--appearance light|dark] [--snapshots DIR]
CommandResult CmdAppPreview(const base::Context& ctx, Args args);

}  // namespace vorn::cmd
