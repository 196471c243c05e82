// The browser opener.
#include "cmd/vorn/browser.h"

#include <cstdlib>
#include <string>

#include "internal/base/platform.h"
#include "internal/base/process.h"

namespace vorn::cmd {
namespace {

// The desktop's opener (base::DesktopOpener) when it is on PATH; "" where
// there is none to run.
std::string InstalledOpener() {
  std::string opener = base::DesktopOpener();
  const char* path = std::getenv("PATH");
  if (opener.empty() || !base::FindExecutable(opener, path != nullptr ? path : "")) return "";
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
  (void)base::StartDetached({.argv = {std::move(opener), std::string(address)}});
}

}  // namespace vorn::cmd
