// What the Mac app's driver reaches outside its window: signing in, the four
// set-up tasks, and the browser. SetupWork is the seam; MachineWork does the
// real work, the app-preview command has fake work of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/runner/deviceflow/deviceflow.h"
#include "internal/runner/macsetup/flow.h"

namespace vorn::cmd {

class SetupWork {
 public:
  virtual ~SetupWork() = default;
  // Opens address in the browser; no result.
  virtual void Open(const std::string& address) = 0;
  // A console link code for a console session token.
  virtual base::Result<std::string> Redeem(const base::Context& ctx, const std::string& console,
                                           const std::string& link) = 0;
  // A device code for the owner to approve.
  virtual base::Result<deviceflow::Code> RequestCode(const base::Context& ctx, const std::string& console) = 0;
  // One set-up task: the line shown under it in the checklist, or an error
  // whose text the set-up screen shows.
  virtual base::Result<std::string> Run(const base::Context& ctx, macsetup::Task task, const std::string& console,
                                        const std::string& session) = 0;
  // Waits until code was approved (a session token), denied or expired.
  virtual base::Result<std::string> WaitForApproval(const base::Context& ctx, const std::string& console,
                                                    const deviceflow::Code& code) = 0;
};

// The real work for the app opened from bundle, installing into installed.
class MachineWork : public SetupWork {
 public:
  MachineWork(std::string bundle, std::string installed)
      : bundle_(std::move(bundle)), installed_(std::move(installed)) {}
  void Open(const std::string& address) override;
  base::Result<std::string> Redeem(const base::Context& ctx, const std::string& console,
                                   const std::string& link) override;
  base::Result<deviceflow::Code> RequestCode(const base::Context& ctx, const std::string& console) override;
  base::Result<std::string> Run(const base::Context& ctx, macsetup::Task task, const std::string& console,
                                const std::string& session) override;
  base::Result<std::string> WaitForApproval(const base::Context& ctx, const std::string& console,
                                            const deviceflow::Code& code) override;

 private:
  std::string bundle_;
  std::string installed_;
};

// The installed bundle's executable: <bundle>/Contents/MacOS/vorn.
std::string BundleExecutable(const std::string& bundle);

// path with a leading "<home>/" shown as "~/" (home not empty).
std::string DisplayFolder(const std::string& path, const std::string& home);

// The background service's environment: the service environment with PATH
// taken from the owner's login shell, or the fallback of ServicePath.
std::map<std::string, std::string> AppServiceEnv(const base::Context& ctx, const std::string& home);

// The PATH the owner's login shell ($SHELL, else /bin/zsh, run with -ilc)
// prints between markers; "" when it fails, hangs past 8 s or prints none.
std::string LoginShellPath(const base::Context& ctx);

// The text between the first "__VORN_PATH__" and the first "__VORN_END__"
// after it, trimmed; "" without both.
std::string MarkedPath(std::string_view output);

// The login shell's PATH when it is absolute; else the current PATH with
// ~/.local/bin, /opt/homebrew/bin and /usr/local/bin appended, each unless
// present already.
std::string ServicePath(std::string_view shell_path, std::string_view current_path, const std::string& home);

}  // namespace vorn::cmd
