// Opening an address in the owner's browser.
#pragma once

#include <string_view>

namespace vorn::cmd {

// Opens address in the browser with the desktop's opener
// (base::DesktopOpener: `open` on macOS, `xdg-open` on a Linux desktop),
// without waiting for it. Does nothing when RUNNER_NO_BROWSER is set to a
// non-empty value or there is no opener on PATH (the caller prints the
// address anyway), and ignores a failure to start. The opener hands the
// address over and ends at once; one that hangs is stopped after a few
// seconds, or when the program ends.
void OpenURL(std::string_view address);

// Whether OpenURL would hand an address to a browser: RUNNER_NO_BROWSER is
// not set and the desktop's opener is on PATH. Where it would not, nobody
// says a browser opens.
bool BrowserOpens();

// Whether the desktop's opener, which the agents' sign-ins hand their page
// to, can show one, whatever RUNNER_NO_BROWSER says.
bool SystemBrowserOpens();

// Stops the openers still running, once what they opened is of no more use
// (the approval they showed has arrived): the program never waits for one
// that hangs.
void StopOpeners();

}  // namespace vorn::cmd
