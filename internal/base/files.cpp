#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace vorn::base {
namespace {

namespace fs = std::filesystem;

// Closes an fd on scope exit unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error close(2) gives (it can carry a deferred
  // write failure).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write", path.string()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open", dir.string()));
  FdCloser closer(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Fail(ErrnoError(errno, "sync", dir.string()));
  return Ok();
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(kDigits[rd() % 36]);
  return out;
}

// Creates the temporary file next to path and returns its fd and path.
Result<std::pair<int, fs::path>> CreateTemp(const fs::path& path, const AtomicOptions& options) {
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  if (options.random_temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path temp = dir / (name + "." + RandomSuffix() + ".tmp");
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::pair{fd, temp};
      if (errno != EEXIST) return Fail(ErrnoError(errno, "open", temp.string()));
    }
    return Failf("create temporary file for {}: too many attempts", path.string());
  }
  fs::path temp = dir / (options.temp_name.empty() ? "." + name + ".tmp" : options.temp_name);
  // A stale temporary file from an earlier crash is replaced; O_EXCL after
  // the unlink keeps us from writing through whatever now has that name.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError(errno, "remove", temp.string()));
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(errno, "open", temp.string()));
  return std::pair{fd, temp};
}

Status FillTemp(int fd, const fs::path& temp, std::string_view bytes, const AtomicOptions& options) {
  if (::fchmod(fd, options.mode) != 0) return Fail(ErrnoError(errno, "chmod", temp.string()));
  if (auto st = WriteAll(fd, bytes, temp); !st) return st;
  if (options.sync_file && ::fsync(fd) != 0) return Fail(ErrnoError(errno, "sync", temp.string()));
  return Ok();
}

}  // namespace

Status MkdirAll(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError(ENOTDIR, "mkdir", path.string()));
  }
  fs::path clean = path;
  while (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();  // "a/b/"
  fs::path parent = clean.parent_path();
  if (!parent.empty() && parent != clean) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError(err, "mkdir", path.string()));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open", path.string()));
  FdCloser closer(fd);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, const AtomicOptions& options) {
  if (path.filename().empty()) return Failf("write {}: not a file name", path.string());
  auto created = CreateTemp(path, options);
  if (!created) return Fail(created.error());
  auto [fd, temp] = *created;
  FdCloser closer(fd);

  Status st = FillTemp(fd, temp, bytes, options);
  if (st && closer.Close() != 0) st = Fail(ErrnoError(errno, "close", temp.string()));
  if (st && options.replace && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = Fail(ErrnoError(errno, "rename", path.string()));
  }
  // A hard link appears whole, like a rename, but never over an existing name.
  if (st && !options.replace && ::link(temp.c_str(), path.c_str()) != 0) {
    st = Fail(ErrnoError(errno, "link", path.string()));
  }
  if (!st || !options.replace) ::unlink(temp.c_str());
  if (!st) return st;
  if (options.sync_dir) {
    fs::path dir = path.parent_path();
    return SyncDir(dir.empty() ? fs::path(".") : dir);
  }
  return Ok();
}

Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "open", path.string()));
  FdCloser closer(fd);
  if (auto st = WriteAll(fd, bytes, path); !st) return st;
  if (closer.Close() != 0) return Fail(ErrnoError(errno, "close", path.string()));
  return Ok();
}

Status AppendFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "open", path.string()));
  FdCloser closer(fd);
  if (auto st = WriteAll(fd, bytes, path); !st) return st;
  if (closer.Close() != 0) return Fail(ErrnoError(errno, "close", path.string()));
  return Ok();
}

}  // namespace vorn::base
