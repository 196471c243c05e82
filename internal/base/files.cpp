#include "internal/base/files.h"
#include "internal/base/settled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>

#include "internal/base/platform.h"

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
  VORN_RETURN_IF_ERROR(WriteAll(fd, bytes, temp));
  if (options.sync_file && ::fsync(fd) != 0) return Fail(ErrnoError(errno, "sync", temp.string()));
  return Ok();
}

// The file a chain of symbolic links at path ends in; path itself when it is
// not a link. The last target need not exist.
Result<fs::path> FinalTarget(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
  fs::path p = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Fail(ErrnoError(errno, "stat", p.string()));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) return Fail(ErrnoError(ec.value(), "readlink", p.string()));
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return Fail(ErrnoError(ELOOP, "stat", path.string()));
}

// Who owns the file being replaced and how it may be used.
struct Kept {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The mode and owner of an existing target; nullopt when there is none. A
// file this process may not write is refused, as rewriting it in place would
// be: replacing it would quietly undo its owner's choice.
Result<std::optional<Kept>> Existing(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Kept>();
    return Fail(ErrnoError(errno, "stat", target.string()));
  }
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(ErrnoError(errno, "open", target.string()));
  }
  return std::optional<Kept>(Kept{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid});
}

// Writes, flushes and renames the temporary file over target; the caller
// removes the temporary file when this fails.
Status Replace(FdCloser& fd, const fs::path& temp, const fs::path& target, std::string_view bytes,
               const AtomicOptions& options, const std::optional<Kept>& kept) {
  if (kept && (kept->uid != ::geteuid() || kept->gid != ::getegid())) {
    // Best effort: only a privileged writer can give a file away, and
    // anyone may fail to; the file then belongs to the writer.
    (void)::fchown(fd.get(), kept->uid, kept->gid);
  }
  VORN_RETURN_IF_ERROR(FillTemp(fd.get(), temp, bytes, options));
  if (fd.Close() != 0) return Fail(ErrnoError(errno, "close", temp.string()));
  if (options.replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return Fail(ErrnoError(errno, "rename", target.string()));
    return Ok();
  }
  // A hard link appears whole, like a rename, but never over an existing name.
  if (::link(temp.c_str(), target.c_str()) != 0) return Fail(ErrnoError(errno, "link", target.string()));
  ::unlink(temp.c_str());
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
    VORN_RETURN_IF_ERROR(MkdirAll(parent, mode));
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

AtomicOptions AtomicOptions::StateFile(mode_t mode) {
  return {.mode = mode, .random_temp = true, .keep_mode = true, .follow_symlinks = true};
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, const AtomicOptions& options) {
  if (path.filename().empty()) return Failf("write {}: not a file name", path.string());
  fs::path target = path;
  if (options.follow_symlinks) {
    VORN_ASSIGN_OR_RETURN(target, FinalTarget(path));
  }
  std::optional<Kept> kept;
  if (options.keep_mode) {
    VORN_ASSIGN_OR_RETURN(kept, Existing(target));
  }
  AtomicOptions effective = options;
  if (kept) effective.mode = kept->mode;

  VORN_ASSIGN_OR_RETURN(auto created, CreateTemp(target, effective));
  const fs::path temp = created.second;
  FdCloser fd(created.first);
  if (Status st = Replace(fd, temp, target, bytes, effective, kept); !st) {
    ::unlink(temp.c_str());
    return st;
  }
  if (!options.sync_dir) return Ok();
  const fs::path dir = target.parent_path();
  return SyncDir(dir.empty() ? fs::path(".") : dir);
}

Status WriteFileInPlace(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "open", path.string()));
  FdCloser closer(fd);
  VORN_RETURN_IF_ERROR(WriteAll(fd, bytes, path));
  if (closer.Close() != 0) return Fail(ErrnoError(errno, "close", path.string()));
  return Ok();
}

Status AppendFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "open", path.string()));
  FdCloser closer(fd);
  VORN_RETURN_IF_ERROR(WriteAll(fd, bytes, path));
  if (closer.Close() != 0) return Fail(ErrnoError(errno, "close", path.string()));
  return Ok();
}

std::vector<std::string> SortedNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Time ModTime(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return Time{.unix_sec = static_cast<int64_t>(t.tv_sec), .nsec = static_cast<int32_t>(t.tv_nsec)};
}

Result<std::string> ExecutablePath() {
  VORN_ASSIGN_OR_RETURN(const std::string started, StartedExecutable());
  std::error_code ec;
  fs::path exe = fs::canonical(started, ec);
  if (ec || exe.empty()) return Failf("cannot find executable path");
  return exe.string();
}

std::string FileStamps(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    struct stat st {};
    out += path;
    if (::stat(path.c_str(), &st) != 0) {
      out += " -\n";
      continue;
    }
    const Time mod = ModTime(st);
    out += " " + std::to_string(st.st_size) + " " + std::to_string(mod.unix_sec) + "." + std::to_string(mod.nsec) +
           " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_dev) + "\n";
  }
  return out;
}

bool FilesSettled(const std::vector<std::string>& paths, Duration age) {
  const Time now = Now();
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && now.Sub(ModTime(st)) <= age) return false;
  }
  return true;
}

}  // namespace vorn::base
