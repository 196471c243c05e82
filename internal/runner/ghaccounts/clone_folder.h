// The folder one clone try is made in: beside the destination, hidden, and
// of its own. The try holds an advisory lock on the folder while it runs, so
// that a later try (of this runner, another process, or after a restart)
// clears only what no running try holds.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vorn::ghaccounts {

class CloneFolder {
 public:
  // Makes a fresh folder for a clone into dest (0755, in dest's folder,
  // which must exist) and locks it. Fails when the folder cannot be made.
  static base::Result<CloneFolder> Make(const std::string& dest);

  CloneFolder(CloneFolder&& other) noexcept;
  CloneFolder& operator=(CloneFolder&&) = delete;
  CloneFolder(const CloneFolder&) = delete;
  // Releases the lock; the folder itself stays (moved into place, or
  // removed by Remove).
  ~CloneFolder();

  const std::string& path() const { return path_; }
  // Removes the folder and what is in it; a missing folder is fine.
  base::Status Remove() const;

 private:
  CloneFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Removes what earlier clone tries into dest left in dest's folder (their
// folders, recognised by name), except the folders a running try holds.
// Best effort: what cannot be removed now is tried again next time.
void RemoveLeftoverClones(const std::string& dest);

}  // namespace vorn::ghaccounts
