#include "internal/runner/ghaccounts/clone_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/runner/projects/projects.h"

namespace vorn::ghaccounts {
namespace {

// Tries at a fresh folder before giving up: another process's clean-up may
// take a folder away between its making and its locking.
constexpr int kMakeTries = 3;

int OpenFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether fd still is the folder at path.
bool StillAt(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

base::Result<CloneFolder> CloneFolder::Make(const std::string& dest) {
  for (int i = 0;; ++i) {
    std::string pattern = projects::UnfinishedClone(dest) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(base::ErrnoError(errno, "make a folder to clone into beside", dest));
    }
    const int fd = OpenFolder(pattern);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillAt(fd, pattern)) {
      (void)::fchmod(fd, 0755);
      return CloneFolder(fd, std::move(pattern));
    }
    if (fd >= 0) ::close(fd);
    if (i + 1 == kMakeTries) return base::Failf("could not hold a folder to clone into beside {}", dest);
  }
}

CloneFolder::CloneFolder(CloneFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

CloneFolder::~CloneFolder() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status CloneFolder::Remove() const {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "remove", path_));
  return base::Ok();
}

void RemoveLeftoverClones(const std::string& dest) {
  const std::filesystem::path folder = std::filesystem::path(dest).parent_path();
  for (const std::string& name : base::SortedNames(folder)) {
    if (!projects::UnfinishedCloneOf(dest, name)) continue;
    const std::string path = (folder / name).string();
    const int fd = OpenFolder(path);
    // A running try holds its folder; anything else of that name is a
    // leftover (a link or file among them is removed itself, never followed).
    const bool not_a_folder = fd < 0 && (errno == ELOOP || errno == ENOTDIR);
    if (fd < 0 ? !not_a_folder : ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace vorn::ghaccounts
