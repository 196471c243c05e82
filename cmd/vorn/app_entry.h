// What the Mac app knows at launch about the console it belongs to, gathered
// from this machine's link, the clipboard, the bundle's saved address and
// the download the app came in. Nothing here fails: a source that does not
// answer is skipped.
#pragma once

#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/runner/macsetup/flow.h"

namespace vorn::cmd {

// The entry of the first-run flow for the app in bundle, which set-up would
// install into target. The first source that answers wins: the machine's
// credentials, a console link on the clipboard, the address saved for the
// bundle or the target, the download's origin, the default console.
macsetup::Entry AppEntry(const std::string& bundle, const std::string& target);

// A console address or link on the clipboard (at most 300 bytes, beginning
// with "http"), else "".
std::string ClipboardURL();

// The console the bundle (or the newest ~/Downloads/Vorn*.zip) was
// downloaded from, else "".
std::string DownloadedFrom(const std::string& bundle);

// The where-from addresses recorded on a downloaded file; none on any
// failure.
std::vector<std::string> WhereFroms(const std::string& path);

// The paths matching a file-name pattern, newest modification first.
std::vector<std::string> NewestFirst(const std::string& pattern);

// How long one probe (pbpaste, xattr, plutil, sqlite3) may run before its
// source counts as silent: kProbeLimit, so that a program that hangs does
// not keep the owner from the window. Tests on a busy machine lengthen it.
inline constexpr base::Duration kProbeLimit = std::chrono::seconds(5);
void SetProbeLimit(base::Duration limit);

}  // namespace vorn::cmd
