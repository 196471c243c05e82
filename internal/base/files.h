// Files: state folders, whole-file reads, and the three ways state files are
// written (crash-safe replacement, in-place rewrite, append).
//
// Errors from the operating system are made with ErrnoError, so IsNotExist()
// and ErrnoOf() work on everything returned here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

struct stat;

namespace vorn::base {

// Creates path and any missing parents with mode (less the umask). A folder
// that already exists is fine; an existing non-folder is an error.
Status MkdirAll(const std::filesystem::path& path, mode_t mode = 0700);

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// The names of folder's entries in ascending order; none when it can't be
// read.
std::vector<std::string> SortedNames(const std::filesystem::path& folder);

// True when path names something that can be stat'ed (links followed).
bool Exists(const std::filesystem::path& path);

// The modification time stat gave, in the field each system names it.
Time ModTime(const struct stat& st);

// The absolute path of the running executable, links resolved.
Result<std::string> ExecutablePath();

struct AtomicOptions {
  // Mode the file ends up with, exactly (not reduced by the umask).
  mode_t mode = 0600;
  // Name of the temporary file inside the target's folder; empty means
  // "." + name + ".tmp". A stale file of that name is replaced.
  std::string temp_name{};
  // Use "<name>.<random>.tmp" instead, for files that several writers may
  // replace at once. Takes precedence over temp_name.
  bool random_temp = false;
  // fsync the file before the rename, and the folder after it.
  bool sync_file = true;
  bool sync_dir = true;
  // When false an existing path is never replaced: the write fails with
  // EEXIST (see ErrnoOf) and the file there is left as it was.
  bool replace = true;
  // When path exists, the new file keeps its mode and, as far as this process
  // may set them, its owner and group; mode then applies to a new file only.
  // An existing file this process may not write is refused (EACCES), as an
  // in-place rewrite would be.
  bool keep_mode = false;
  // When path is a symbolic link, the file it finally points to is replaced
  // (or created, for a dangling link) and the link stays as it is.
  bool follow_symlinks = false;

  // For a state file that other processes read while it is saved and that
  // more than one writer may save at once: a random temporary name, file and
  // folder synced, an existing file's mode kept, links written through.
  static AtomicOptions StateFile(mode_t mode = 0600);
};

// Replaces path with bytes so that a reader (or a crash) sees either the old
// content or the new, never a mix: the bytes go to a temporary file in the
// same folder (the folder of the link's target when links are followed),
// which is renamed over path. On any failure the temporary file is removed
// and the old file is left as it was.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, const AtomicOptions& options = {});

// Truncates and rewrites path in place (no temporary file, same inode),
// keeping an existing file's mode; a missing file is created with mode (less
// the umask).
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The size, modification time and identity of each path (following
// links), one line each, "-" for a path that cannot be read: a cheap sign
// that files changed, for skipping work whose answer depends only on them.
std::string FileStamps(const std::vector<std::string>& paths);

// Appends bytes at the end of path (O_APPEND), creating it with mode (less the
// umask) when missing.
Status AppendFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace vorn::base
