// Opening an address in the owner's browser.
#pragma once

#include <string_view>

namespace vorn::cmd {

// Opens address in the browser with the program `open`, without waiting
// for it. Does nothing when RUNNER_NO_BROWSER is set to a non-empty value,
// and ignores a failure to start. `open` hands the address over and ends at
// once; one that hangs is stopped after a few seconds, or when the program
// ends.
void OpenURL(std::string_view address);

// Whether OpenURL would hand an address to a browser: RUNNER_NO_BROWSER is
// not set and `open` is on PATH. Where it would not, nobody says a browser
// opens.
bool BrowserOpens();

// Whether the system's own opener, which the agents' sign-ins hand their
// page to, can show one: `open` on macOS; elsewhere `xdg-open` in a
// graphical session (DISPLAY or WAYLAND_DISPLAY set).
bool SystemBrowserOpens();

// Stops the openers still running, once what they opened is of no more use
// (the approval they showed has arrived): the program never waits for one
// that hangs.
void StopOpeners();

}  // namespace vorn::cmd
