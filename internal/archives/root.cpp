#include "internal/archives/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/quote.h"

namespace vorn::archives {
namespace {

// The elements of rel; an error for any that would leave the folder.
base::Result<std::vector<std::string>> Elements(std::string_view rel) {
  std::vector<std::string> out;
  if (rel.empty()) return base::Failf("path {} escapes from parent", base::GoQuote(rel));
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    std::string_view elem = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") {
      return base::Failf("path {} escapes from parent", base::GoQuote(rel));
    }
    out.emplace_back(elem);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder elem inside dir, creating it first when create is set.
base::Result<File> Step(int dir, const std::string& elem, bool create, mode_t mode, std::string_view rel) {
  int fd = ::openat(dir, elem.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, elem.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError(errno, "mkdir", rel));
    }
    fd = ::openat(dir, elem.c_str(), kDirFlags);
  }
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", rel));
  return File(fd);
}

// Walks elems[0..n) from dir and returns the last folder reached.
base::Result<File> Walk(int dir, const std::vector<std::string>& elems, size_t n, bool create, mode_t mode,
                        std::string_view rel) {
  File cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.fd() < 0) return base::Fail(base::ErrnoError(errno, "dup", rel));
  for (size_t i = 0; i < n; ++i) {
    auto next = Step(cur.fd(), elems[i], create, mode, rel);
    if (!next) return base::Fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status File::Write(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status File::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::ErrnoError(errno, "close"));
  return base::Ok();
}

base::Result<Root> Root::Open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path.string()));
  return Root(File(fd));
}

base::Status Root::MkdirAll(std::string_view rel, mode_t mode) const {
  auto elems = Elements(rel);
  if (!elems) return base::Fail(elems.error());
  auto dir = Walk(dir_.fd(), *elems, elems->size(), true, mode, rel);
  if (!dir) return base::Fail(dir.error());
  return base::Ok();
}

base::Result<Root> Root::OpenDir(std::string_view rel) const {
  auto elems = Elements(rel);
  if (!elems) return base::Fail(elems.error());
  auto dir = Walk(dir_.fd(), *elems, elems->size(), false, 0, rel);
  if (!dir) return base::Fail(dir.error());
  return Root(std::move(*dir));
}

base::Result<File> Root::CreateExclusive(std::string_view rel, mode_t mode) const {
  auto elems = Elements(rel);
  if (!elems) return base::Fail(elems.error());
  auto dir = Walk(dir_.fd(), *elems, elems->size() - 1, false, 0, rel);
  if (!dir) return base::Fail(dir.error());
  // O_EXCL with O_CREAT never follows a link at the last element either.
  int fd = ::openat(dir->fd(), elems->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "create", rel));
  return File(fd);
}

}  // namespace vorn::archives
