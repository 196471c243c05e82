// .env files: KEY=value lines loaded into the process environment without
// replacing variables that are already set.
//
// The format, line by line:
//   - blank lines and lines whose first non-blank character is '#' are skipped;
//   - KEY=value or `export KEY=value`; blanks around the key and the '=' are
//     ignored; a key is a letter or '_' followed by letters, digits, '_' or '.';
//   - an unquoted value runs to the end of the line, trimmed; a '#' preceded
//     by a blank starts a comment; '=' inside the value is kept;
//   - 'single quoted' values are literal; "double quoted" values understand
//     \n \r \t \" and \\ (any other backslash stays as written); a quoted
//     value may span lines and may be followed only by blanks or a comment.
// A line that fits none of these makes the whole file fail: nothing of it is
// loaded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vorn::envfile {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries in file order (a key given twice appears twice; the last wins
// when loaded). Errors name the line: "line 3: ...".
base::Result<Entries> Parse(std::string_view content);

// Variables a file never sets: the process's own to be given, by whoever
// started it. A .env found in a repository belongs to that repository.
using Kept = std::span<const std::string_view>;

// Whether name is one a file is never trusted with because it makes the
// runner, or a program it starts (git, ssh, gh, curl, gcloud, docker, the
// package installers, the browser opener, a shell, an agent), run or load
// code other than its own: the search path, the loader's preloads, OpenSSL's
// configuration and module folders, git's commands, an interpreter's
// start-up options, a program to start as an editor, password prompt or
// shell, a library or plugin folder, or a file or folder whose config names
// commands.
// Compared without regard to case. The families and why are listed in one
// table in envfile.cpp.
bool RunsOtherCode(std::string_view name);

// The largest file Load reads.
inline constexpr size_t kMaxFileBytes = 256 * 1024;

// Load's errors for a file it does not open or read: a path that names no
// regular file once links are followed (a device, a FIFO, a folder), and a
// file larger than kMaxFileBytes. Their texts say why, as the warnings do:
// "it is not a regular file", "it is larger than 256 KiB".
const base::Error& ErrNotRegular();
const base::Error& ErrTooLarge();

// Parses the file at path and sets every variable that is not already set
// (an empty but set variable counts as set), not one of kept and not one
// RunsOtherCode refuses. Returns the names so refused, in file order, each
// once, whether or not the environment already had them. Only a regular
// file of at most kMaxFileBytes is read (ErrNotRegular, ErrTooLarge), and
// reading one never waits on a writer.
base::Result<std::vector<std::string>> Load(const std::string& path, Kept kept = {});

// A ".env" the walk met and did not read at all, and why (the text of
// ErrNotRegular or ErrTooLarge).
struct Unread {
  std::string path;
  std::string why;
};

struct Loaded {
  std::string path;                  // "" when none was found or it failed to load
  std::vector<std::string> refused;  // as Load returns them
  std::vector<std::string> passed;   // files passed over inside rooms, nearest first
  std::vector<std::string> tracked;  // files passed over because git tracks them, nearest first
  std::optional<Unread> unread;      // the file the walk stopped at without reading it
  // The file the walk stopped at because whether git tracks it could not be
  // told; why is the cause.
  std::optional<Unread> untold;
};

// Folders whose files are written by someone other than the one who starts
// the program (an agent's job folders): a ".env" in one, or one that is a
// link into one, is never loaded. Compared by real path, links resolved; a
// room that does not exist holds nothing.
using Rooms = std::span<const std::string>;

// The same, decided by a test of one folder (its real path, links
// resolved): a file lies in a room when any folder above it, its own
// included, passes.
using RoomTest = std::function<bool(const std::string& real_dir)>;

// Whether git tracks the ".env" at path (as the walk found it): a file a
// repository brought, never the settings of the one who starts the
// program. An error when it cannot be told.
using TrackTest = std::function<base::Result<bool>(const std::string& path)>;

// Walks from the working folder towards the root and loads the first ".env"
// found outside every room that is_tracked does not claim, as Load does;
// those inside a room, and those git tracks, are passed over as if absent.
// A file in a room is never handed to is_tracked. When the file fails to
// load, is not one Load reads (Unread), or whether git tracks it cannot be
// told (untold), nothing is loaded and the walk stops.
Loaded LoadNearest(Kept kept = {}, Rooms rooms = {}, const RoomTest& is_room = {}, const TrackTest& is_tracked = {});

}  // namespace vorn::envfile
