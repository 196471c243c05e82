/*
 * Resolves relative paths below an open folder descriptor and creates, reads, replaces, renames
 * and deletes entries there. Elements splits and checks a path, then Walk opens its folders one
 * after another, so the final system call gets a folder descriptor and one bare name. Work on a
 * single entry stops the walk one element short, while opening or making folders walks the whole
 * path. File objects own the descriptors, so an early error return still closes them.
 */
#include "internal/archives/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "internal/base/platform.h"
#include "internal/base/quote.h"

namespace vorn::archives {
namespace {

// The elements of rel; an error for any that would leave the folder.
base::Result<std::vector<std::string>> Elements(std::string_view rel) {
  // The list is never empty on success, so callers may use back() and size() - 1 unchecked. "a/b"
  // yields "a" (start 0, slash 1) and then "b" (start 2, no slash). Nothing is normalised: "/a",
  // "a//b" and "a/" each produce an empty element and are refused.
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

// O_NOFOLLOW guards only the last component of a path, which is enough here because Step passes
// one element per call.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder elem inside dir, creating it first when create is set.
base::Result<File> Step(int dir, const std::string& elem, bool create, mode_t mode, std::string_view rel) {
  int fd = ::openat(dir, elem.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST is accepted because someone else may create the entry after the first open fails. The
    // second open then decides whether it is a real folder; a link or a file there still fails.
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
  // The duplicate gives cur a descriptor of its own, so the caller's dir stays open. With n == 0,
  // as for the parent of a one-element path, the duplicate itself is the result.
  File cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.fd() < 0) return base::Fail(base::ErrnoError(errno, "dup", rel));
  for (size_t i = 0; i < n; ++i) {
    auto next = Step(cur.fd(), elems[i], create, mode, rel);
    if (!next) return base::Fail(next.error());
    // The assignment closes the previous folder, so a deep path does not pile up descriptors.
    cur = std::move(*next);
  }
  return cur;
}

// The folder holding the last element of rel, and that element's name.
struct Parent {
  // name is one checked element without a slash, to be used only with the *at calls relative to
  // dir.
  File dir;
  std::string name;
};

base::Result<Parent> ParentOf(int root, std::string_view rel) {
  auto elems = Elements(rel);
  if (!elems) return base::Fail(elems.error());
  // Walks all but the last element without creating anything: for "a/b/c" it opens a, then b, and
  // leaves "c" as the name. The last element is not looked at, so each caller must itself keep
  // from following a link there.
  auto dir = Walk(root, *elems, elems->size() - 1, false, 0, rel);
  if (!dir) return base::Fail(dir.error());
  return Parent{std::move(*dir), std::move(elems->back())};
}

// A name for a temporary file beside name that nothing else will pick.
std::string TempName(const std::string& name) {
  std::array<unsigned char, 8> bytes{};
  if (!base::SystemRandom(bytes.data(), bytes.size())) {
    // Without system randomness the process id separates processes and the counter separates calls
    // within one: pid 5 and count 3 give 0x0000000500000003. The static counter is atomic, so
    // threads get different values.
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    std::memcpy(bytes.data(), &n, sizeof n);
  }
  std::string hex;
  // Two digits per byte, zero-padded, give 16 in all: "a.txt" with bytes 00 to 07 becomes
  // ".a.txt.0001020304050607.tmp".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format(".{}.{}.tmp", name, hex);
}

// Writes bytes to the new file temp in dir with mode and syncs it.
base::Status FillTemp(int dir, const std::string& temp, std::string_view bytes, mode_t mode, std::string_view rel) {
  // The file starts as 0600 and gets its real mode from fchmod, which the umask does not reduce.
  // O_EXCL turns a name clash into an error instead of writing into an existing file.
  File file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd() < 0) return base::Fail(base::ErrnoError(errno, "create", rel));
  if (::fchmod(file.fd(), mode) != 0) return base::Fail(base::ErrnoError(errno, "chmod", rel));
  if (auto st = file.Write(bytes); !st) return base::Fail(base::Wrap(st.error(), "{}", rel));
  // The data must reach the disk before the caller renames the file; otherwise a crash could leave
  // the final name on missing content.
  if (::fsync(file.fd()) != 0) return base::Fail(base::ErrnoError(errno, "sync", rel));
  // Closed explicitly because the destructor would drop an error from close.
  return file.Close();
}

// Empties the folder dir, entering no link.
base::Status Empty(int dir, std::string_view rel) {
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
  // and dir stays usable for unlinkat. Both share one read position, so dir should be freshly
  // opened, as it is in both calls to Empty.
  File handle(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (handle.fd() < 0) return base::Fail(base::ErrnoError(errno, "dup", rel));
  DIR* stream = ::fdopendir(handle.fd());
  if (!stream) return base::Fail(base::ErrnoError(errno, "open", rel));
  (void)handle.Release();
  // Names are gathered first so that entries are not removed while the folder is still being read,
  // and the stream is closed before descending.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    // Unlinking is tried before anything is opened, so a link goes away as a link. ENOENT means
    // the entry is already gone, which is the wanted result; EISDIR marks a folder that must be
    // emptied first.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return base::Fail(base::ErrnoError(errno, "remove", rel));
    // O_NOFOLLOW makes this fail if the folder was swapped for a link after the unlink attempt.
    File sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd() < 0) return base::Fail(base::ErrnoError(errno, "open", rel));
    if (auto st = Empty(sub.fd(), rel); !st) return st;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return base::Fail(base::ErrnoError(errno, "remove", rel));
  }
  return base::Ok();
}

}  // namespace

// Closes the descriptor held so far, then leaves other with -1 so that only one object closes the
// new one. Without the self check, a self-move would close the descriptor and lose it.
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

// write may take fewer bytes than offered, so the rest is offered again: if 4 of 10 bytes are
// taken, the next call gets the remaining 6. An interrupted call is repeated with the same data.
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
  // Cleared before close, so neither a second Close nor the destructor closes the same number
  // again, even after an error. A File without a descriptor reports success.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::ErrnoError(errno, "close"));
  return base::Ok();
}

base::Result<Root> Root::Open(const std::filesystem::path& path) {
  // No O_NOFOLLOW here: links in the starting path are followed, unlike those in paths below a
  // Root.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path.string()));
  return Root(File(fd));
}

base::Status Root::MkdirAll(std::string_view rel, mode_t mode) const {
  auto elems = Elements(rel);
  if (!elems) return base::Fail(elems.error());
  // A failure part way leaves the folders already made in place.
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
  // Missing parent folders are an error here, and the umask applies to mode, unlike in
  // WriteFileAtomic.
  auto dir = Walk(dir_.fd(), *elems, elems->size() - 1, false, 0, rel);
  if (!dir) return base::Fail(dir.error());
  // O_EXCL with O_CREAT never follows a link at the last element either.
  int fd = ::openat(dir->fd(), elems->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "create", rel));
  return File(fd);
}

base::Result<std::string> Root::ReadFile(std::string_view rel, size_t max) const { return ReadFile(rel, max, {}); }

base::Result<std::string> Root::ReadFile(std::string_view rel, size_t max,
                                         const std::function<void(std::string_view)>& each_piece) const {
  VORN_ASSIGN_OR_RETURN(Parent parent, ParentOf(dir_.fd(), rel));
  // O_NONBLOCK: a FIFO must not hold the open up; it is refused below.
  File file(::openat(parent.dir.fd(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return base::Fail(base::ErrnoError(errno, "open", rel));
  struct stat st {};
  // Type and size are taken from the open descriptor, not the name, so they describe the very file
  // read below.
  if (::fstat(file.fd(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", rel));
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", rel);
  // Without each_piece nothing past max is wanted; with it, everything up to
  // the size at the open.
  const size_t end = each_piece ? static_cast<size_t>(st.st_size) : max;
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (size_t done = 0; done < end;) {
    const ssize_t n = ::read(file.fd(), buf.data(), std::min(buf.size(), end - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read", rel));
    // A file that has shrunk since the open ends early here, without an error.
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    done += piece.size();
    // out never grows past max, so the subtraction cannot wrap. With max 10 and pieces of 8 bytes,
    // the first adds 8, the second 2 and later ones nothing.
    out.append(piece.substr(0, max - out.size()));
    if (each_piece) each_piece(piece);
  }
  return out;
}

base::Status Root::WriteFileAtomic(std::string_view rel, std::string_view bytes, mode_t mode, bool keep_mode) const {
  VORN_ASSIGN_OR_RETURN(Parent parent, ParentOf(dir_.fd(), rel));
  const int dir = parent.dir.fd();
  struct stat st {};
  if (keep_mode && ::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    // If nothing or no regular file is there, the passed mode stands.
    mode = st.st_mode & 07777;
  }
  const std::string temp = TempName(parent.name);
  base::Status written = FillTemp(dir, temp, bytes, mode, rel);
  // Both names are in the same folder, hence on one file system, where rename swaps the entry in
  // one step.
  if (written && ::renameat(dir, temp.c_str(), dir, parent.name.c_str()) != 0) {
    written = base::Fail(base::ErrnoError(errno, "rename", rel));
  }
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return written;
  }
  // Makes the rename itself survive a crash. An error here comes after the new content is already
  // in place under rel.
  if (::fsync(dir) != 0) return base::Fail(base::ErrnoError(errno, "sync", rel));
  return base::Ok();
}

base::Status Root::Remove(std::string_view rel) const {
  VORN_ASSIGN_OR_RETURN(Parent parent, ParentOf(dir_.fd(), rel));
  if (::unlinkat(parent.dir.fd(), parent.name.c_str(), 0) != 0) {
    return base::Fail(base::ErrnoError(errno, "remove", rel));
  }
  return base::Ok();
}

base::Status Root::RemoveAll(std::string_view rel) const {
  VORN_ASSIGN_OR_RETURN(Parent parent, ParentOf(dir_.fd(), rel));
  const int dir = parent.dir.fd();
  const char* name = parent.name.c_str();
  // Works like one step of Empty, except that a missing entry is an error here.
  if (::unlinkat(dir, name, 0) == 0) return base::Ok();
  if (errno != EISDIR) return base::Fail(base::ErrnoError(errno, "remove", rel));
  File sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd() < 0) return base::Fail(base::ErrnoError(errno, "open", rel));
  VORN_RETURN_IF_ERROR(Empty(sub.fd(), rel));
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return base::Fail(base::ErrnoError(errno, "remove", rel));
  return base::Ok();
}

base::Status Root::Rename(std::string_view rel, const Root& to, std::string_view to_rel) const {
  // Both parents are resolved before anything changes, so a bad path at either end leaves the
  // entry where it was.
  VORN_ASSIGN_OR_RETURN(Parent from, ParentOf(dir_.fd(), rel));
  VORN_ASSIGN_OR_RETURN(Parent dest, ParentOf(to.dir_.fd(), to_rel));
  if (::renameat(from.dir.fd(), from.name.c_str(), dest.dir.fd(), dest.name.c_str()) != 0) {
    return base::Fail(base::ErrnoError(errno, "rename", fmt::format("{} {}", rel, to_rel)));
  }
  return base::Ok();
}

}  // namespace vorn::archives
