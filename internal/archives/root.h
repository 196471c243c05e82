// A handle on one folder through which every path is resolved inside it.
//
// Paths are relative, "/"-separated, and walked one element at a time with
// openat and O_NOFOLLOW: an element that is empty, "." or "..", or that is a
// symbolic link, is refused, so nothing reached through a Root can lie
// outside its folder whatever the folder holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}

  File dir_;
};

}  // namespace vorn::archives
