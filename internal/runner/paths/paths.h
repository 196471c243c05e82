// The runner's home folder and the fixed names directly under it.
//
// Every path is computed afresh from the environment on each call (nothing is
// cached), and none of these touches the disk except MoveLegacyHome.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::paths {

// QUORVANE_HOME when set and not empty, exactly as given; otherwise the
// folder "vorn" inside the configuration folder (XDG_CONFIG_HOME when set and
// not empty, else ".config" in the user's home folder, else ".config").
std::string Home();
// The folder "quorvane" inside the configuration folder.
std::string LegacyHome();

// The home folder joined with a fixed name (the result is lexically cleaned).
std::string ConfigFile();          // runner.json
std::string CredentialsFile();     // credentials.json
std::string SessionsDir();         // sessions
std::string WorktreesDir();        // worktrees
std::string OutboxDir();           // outbox
std::string InboxDir();            // inbox
std::string CommandGuardDir();     // command-guard
std::string PlainStartsDir();      // command-guard/plain-starts
std::string JobsDir();             // jobs
std::string LocksDir();            // locks
std::string AgentProcessesDir();   // agent-processes
std::string GitProcessesDir();     // git-processes
std::string CheckProcessesDir();   // check-processes
std::string SSHKeysFile();         // ssh-keys.json
std::string ChatEncryptionFile();  // chat-encryption.json

// The user's own home folder: HOME when set and not empty, else the one the
// user database gives. Fails when neither knows it.
base::Result<std::string> UserHome();

// Joins a and b with one separator and cleans the result lexically: no
// doubled separators, no trailing separator, "." and ".." resolved where the
// text allows (".." at the start of a relative path stays).
std::string Join(const std::string& a, const std::string& b);

// The lexical clean of a slash-separated path (no links resolved): no doubled
// or trailing separators, "." and ".." resolved where the text allows; the
// empty path becomes ".".
std::string Clean(std::string_view path);

// What MoveLegacyHome did. `from` and `to` are the legacy and the new home
// (both empty when QUORVANE_HOME is set). `moved` is true once the folder was
// renamed, even when leaving the symbolic link behind then failed, in which
// case `status` carries that failure too.
struct LegacyMove {
  std::string from;
  std::string to;
  bool moved = false;
  base::Status status;
};

// Moves a home folder left by the older layout into place, once: when the
// home folder does not exist and the legacy folder is a real folder, renames
// it to the home folder and leaves a symbolic link at the legacy path
// pointing to the new one. Anything else (home present, legacy missing, a
// plain file or a link at the legacy path, QUORVANE_HOME set) moves nothing.
LegacyMove MoveLegacyHome();

}  // namespace vorn::paths
