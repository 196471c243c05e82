// The browser opener.
#include "cmd/vorn/browser.h"

#include <cstdlib>
#include <string>

#include "cmd/vorn/env_file.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"

namespace vorn::cmd {
namespace {

// The desktop's opener (base::DesktopOpener) when it is on PATH; "" where
// there is none to run. Judged by the owner's environment alone: a .env's
// DISPLAY names no desktop of the owner's.
std::string InstalledOpener() {
  const std::vector<std::string>& env = OwnersEnvironment();
  std::string opener = base::DesktopOpener(env);
  if (opener.empty() || !base::FindExecutable(opener, base::LookupEnv(env, "PATH").value_or(""))) return "";
  return opener;
}

bool Disabled() {
  const char* off = std::getenv("RUNNER_NO_BROWSER");
  return off != nullptr && *off != '\0';
}

}  // namespace

bool BrowserOpens() { return !Disabled() && !InstalledOpener().empty(); }

bool SystemBrowserOpens() { return !InstalledOpener().empty(); }

void OpenURL(std::string_view address) {
  if (Disabled()) return;
  std::string opener = InstalledOpener();
  if (opener.empty()) return;
  // Where the desktop is not one it knows, xdg-open runs the browser itself
  // in the foreground, for as long as the owner keeps it open: the opener
  // is the browser then. So it runs apart from this program, never waited
  // for and never stopped, and the page stays however soon this program
  // ends. Nothing to report on a failure: the address is printed anyway.
  // It gets the environment vorn was started with: a .env is a project's
  // settings, and what it names (a terminal, a toolkit's modules, a proxy)
  // would otherwise choose what the owner's desktop runs.
  (void)base::StartDetached({.argv = {std::move(opener), std::string(address)}, .env = OwnersEnvironment()});
}

}  // namespace vorn::cmd
