// Advisory whole-file locks (flock) between processes.
//
// A lock belongs to one open file: two TryLockFile calls on the same path
// conflict even inside one process, and the lock goes away when the holder
// releases it, closes it or dies.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::base {

// The error TryLockFile returns (wrapped with the path) when someone else
// holds the lock: "file is locked by another process".
const Error& LockHeld();

// A held lock. Move-only; releases the lock and closes the file when
// destroyed or on Release().
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Unlocks and closes; harmless when not held.
  void Release();

 private:
  friend Result<FileLock> TryLockFile(const std::filesystem::path&, mode_t);
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens (creating with mode when missing) and locks path exclusively without
// waiting. Fails with LockHeld() in the chain when another holder has it.
Result<FileLock> TryLockFile(const std::filesystem::path& path, mode_t mode = 0600);

// Like TryLockFile but waits for the lock until ctx ends (then ctx's error).
Result<FileLock> LockFile(const Context& ctx, const std::filesystem::path& path, mode_t mode = 0600);

}  // namespace vorn::base
