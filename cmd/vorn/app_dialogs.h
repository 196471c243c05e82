// The app without its window: set-up through the system's standard dialogs
// (shown by osascript). One question for the console address, a
// confirmation before linking to another console, then everything else
// without questions; the device approval happens in the browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// "cancelled": the owner backed out; the installer ends quietly.
const base::Error& ErrCancelled();

// Installs with dialogs and reports the outcome in a last dialog. 0 after
// success and after a cancellation, 1 after any other failure.
int RunDialogApp(const base::Context& ctx, const std::string& bundle);

struct Installed {
  std::string console;
  std::string name;  // the machine's name on the console
};

// The installation itself: the address question (skipped when the machine
// is linked to the console the app knows), the relink confirmation, the
// app, the link, the console address, the background service and the
// command link.
base::Result<Installed> InstallApp(const base::Context& ctx, const std::string& bundle, const std::string& target);

// The label of the pressed button; "" on any failure, Cancel included.
std::string ShowDialog(const std::string& icon, const std::string& text, const std::vector<std::string>& buttons);

// The typed text, trimmed; nullopt on any failure, Cancel included.
std::optional<std::string> AskText(const std::string& icon, const std::string& text, const std::string& answer,
                                   const std::vector<std::string>& buttons);

// The AppleScript "display dialog" expression; the last button is the
// default one; the icon clause only when the icon file exists.
std::string DialogCommand(const std::string& icon, const std::string& text, const std::vector<std::string>& buttons,
                          const std::optional<std::string>& answer);

// text as an AppleScript string literal.
std::string AppleString(std::string_view text);

}  // namespace vorn::cmd
