// Opening an address in the owner's browser.
#pragma once

#include <string_view>

namespace vorn::cmd {

// Opens address in the browser with the desktop's opener
// (base::DesktopOpener: `open` on macOS, `xdg-open` on a Linux desktop),
// without waiting for it. Does nothing when RUNNER_NO_BROWSER is set to a
// non-empty value or there is no opener on PATH (the caller prints the
// address anyway), and ignores a failure to start. The opener may be the
// browser itself, running as long as the owner keeps it: it runs apart
// from this program (base::StartDetached) and is never stopped, whenever
// this program ends.
void OpenURL(std::string_view address);

// Whether OpenURL would hand an address to a browser: RUNNER_NO_BROWSER is
// not set and the desktop's opener is on PATH. Where it would not, nobody
// says a browser opens.
bool BrowserOpens();

// Whether the desktop's opener, which the agents' sign-ins hand their page
// to, can show one, whatever RUNNER_NO_BROWSER says.
bool SystemBrowserOpens();

}  // namespace vorn::cmd
