// A handle on one folder through which every path is resolved inside it.
//
// Paths are relative, "/"-separated, and walked one element at a time with
// openat and O_NOFOLLOW: an element that is empty, "." or "..", or that is a
// symbolic link, is refused, so nothing reached through a Root can lie
// outside its folder whatever the folder holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::archives {

// An open file descriptor, closed on destruction.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File();

  int fd() const { return fd_; }
  // Writes all of data.
  base::Status Write(std::string_view data) const;
  // Gives up ownership of the descriptor.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the error of close itself.
  base::Status Close();

 private:
  int fd_;
};

class Root {
 public:
  // A handle on the folder at path.
  static base::Result<Root> Open(const std::filesystem::path& path);

  // Creates the folder rel and any missing parents (mode, less the umask);
  // existing folders are fine.
  base::Status MkdirAll(std::string_view rel, mode_t mode) const;
  // A handle on the folder rel below this one.
  base::Result<Root> OpenDir(std::string_view rel) const;
  // Creates the file rel for writing; it must not exist yet (whatever it
  // is). Its folder must exist.
  base::Result<File> CreateExclusive(std::string_view rel, mode_t mode) const;

  // The content of the regular file rel, at most max bytes of it (a longer
  // file comes back cut, so a file someone else writes cannot fill memory).
  // A link, a folder, a FIFO or any other kind of entry is refused without
  // being waited on or followed.
  base::Result<std::string> ReadFile(std::string_view rel, size_t max = SIZE_MAX) const;
  // The same, but the whole file is read all the same: every piece of it,
  // kept or not, is handed to each_piece in order, so a caller can take a
  // digest of a file too large to keep. The file is read up to the size it
  // had when opened, so one that keeps growing still ends.
  base::Result<std::string> ReadFile(std::string_view rel, size_t max,
                                     const std::function<void(std::string_view)>& each_piece) const;
  // Replaces the entry rel with a regular file holding bytes, so that a
  // reader or a crash sees the old content or the new: a temporary file in
  // the same folder is written and synced, renamed over rel, and the folder
  // synced. The file gets mode exactly, or with keep_mode the mode of a
  // regular file already there. A link at rel is replaced, never written
  // through. The folder must exist.
  base::Status WriteFileAtomic(std::string_view rel, std::string_view bytes, mode_t mode, bool keep_mode = false) const;
  // Removes the entry rel (a link itself, never what it points to); not a
  // folder.
  base::Status Remove(std::string_view rel) const;
  // Removes the entry rel and, for a folder, everything below it; links are
  // removed, never entered.
  base::Status RemoveAll(std::string_view rel) const;
  // Moves the entry rel to to_rel below to (the same file system); a link
  // at either end is moved or replaced, never followed.
  base::Status Rename(std::string_view rel, const Root& to, std::string_view to_rel) const;

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}

  File dir_;
};

}  // namespace vorn::archives
