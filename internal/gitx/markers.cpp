/*
 * Opens a file by walking its path one folder at a time from the root, then streams its bytes in
 * chunks through a line cutter or a running hash. EachFileLine and PathState share that walk and
 * the chunked read, so links and special files are refused in one place. The line cutter joins
 * pieces across chunk borders before a line is handed on. MarkerRun then judges a line by its text
 * alone, with no state between lines.
 */
#include "internal/gitx/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace vorn::gitx {
namespace {

// Bytes read at a time.
constexpr size_t kChunk = 64 * 1024;

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping leaves the old descriptor in other, whose destructor closes it. In Parent that closes
  // the outer folder at the end of each turn of the loop.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder holding path's last part, reached from root without following
// a link, and that last part. Nothing when a part on the way is missing, is
// not a folder, or names "." or "..".
std::optional<std::pair<Fd, std::string>> Parent(const std::string& root, const std::string& path) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    // An empty part comes from an empty path, a leading or trailing '/', or "a//b".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) return std::make_pair(std::move(dir), part);
    // Opened relative to the folder already held, so O_NOFOLLOW guards this part too; on a whole
    // path it would guard only the last one.
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return std::nullopt;
    dir = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

// The plain file at path, opened for reading with its stat; nothing for
// anything else.
std::optional<std::pair<Fd, struct stat>> OpenPlain(const std::string& root, const std::string& path) {
  auto parent = Parent(root, path);
  if (!parent) return std::nullopt;
  // Non-blocking: a pipe put where a file was must not hold the read.
  Fd fd(::openat(parent->first.get(), parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The type is taken from the open descriptor, so it describes the very file that will be read,
  // even if the name is replaced meanwhile.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), st);
}

// Reads fd to its end or to kScanLimit bytes, handing each chunk on.
template <typename F>
void ReadChunks(int fd, F&& on_chunk) {
  std::vector<char> buf(kChunk);
  for (int64_t read_so_far = 0; read_so_far < kScanLimit;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    read_so_far += n;
    if (!on_chunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace

// Feeding one call's result into the next gives the same hash however the bytes are split into
// chunks. The product wraps modulo 2^64, as the hash expects.
uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// "<<<<<<< HEAD" has its first other character at index 7, a blank, so it gives 7. "=======" has
// none and gives its whole length, while "======= x" gives 0.
size_t MarkerRun(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const char c = line.empty() ? '\0' : line.front();
  if (c != '<' && c != '|' && c != '=' && c != '>') return 0;
  const size_t n = line.find_first_not_of(c);
  if (n == std::string_view::npos) return line.size();
  return c != '=' && line[n] == ' ' ? n : 0;
}

bool IsMarkerLine(std::string_view line, size_t size) { return size > 0 && MarkerRun(line) == size; }

void LineCutter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!long_) {
      line_.append(part);
      // A line of exactly kScanLine bytes is still kept. Past that the buffer is freed, and later
      // pieces are skipped until a "\n" ends the line.
      if (line_.size() > kScanLine) {
        long_ = true;
        line_.clear();
        line_.shrink_to_fit();
      }
    }
    if (nl == std::string_view::npos) return;
    End();
    bytes.remove_prefix(nl + 1);
  }
}

void LineCutter::Finish() {
  // A stream that ended in "\n" leaves line_ empty, so no extra empty line is handed over.
  if (long_ || !line_.empty()) End();
}

void LineCutter::End() {
  if (long_) {
    if (on_long_) on_long_();
  } else {
    std::string_view line = line_;
    // Stripped from the assembled line, so a "\r" and "\n" that fell into different chunks are
    // still handled.
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line_(line);
  }
  long_ = false;
  line_.clear();
}

FileRead EachFileLine(const std::string& root, const std::string& path,
                      const std::function<void(std::string_view)>& on_line) {
  auto file = OpenPlain(root, path);
  if (!file) return FileRead::kNone;
  LineCutter cutter(on_line, nullptr);
  int64_t read = 0;
  ReadChunks(file->first.get(), [&](std::string_view chunk) {
    read += static_cast<int64_t>(chunk.size());
    cutter.Feed(chunk);
    return true;
  });
  cutter.Finish();
  if (read < kScanLimit) return FileRead::kWhole;
  // Exactly kScanLimit bytes long is still whole.
  char byte;
  // The count alone cannot tell a file that ends here from a longer one, so one more byte is
  // tried.
  return ::read(file->first.get(), &byte, 1) > 0 ? FileRead::kCut : FileRead::kWhole;
}

std::string PathState(const std::string& root, const std::string& path) {
  auto parent = Parent(root, path);
  if (!parent) return "-";
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "-";
  if (S_ISDIR(st.st_mode)) return "d";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlinkat(parent->first.get(), parent->second.c_str(), target, sizeof(target));
    // readlinkat adds no terminating zero, so n gives the length; a failed read is written as a
    // hash of 0.
    return fmt::format("l {:016x}", n < 0 ? 0 : Fnv(kFnvStart, std::string_view(target, static_cast<size_t>(n))));
  }
  if (!S_ISREG(st.st_mode)) return "o";
  auto file = OpenPlain(root, path);
  if (!file) return "o";
  uint64_t hash = kFnvStart;
  ReadChunks(file->first.get(), [&](std::string_view chunk) {
    hash = Fnv(hash, chunk);
    return true;
  });
  // The hash covers only what ReadChunks reads, so a change past kScanLimit shows through the size
  // or the time.
  return fmt::format("f {} {} {:016x}", file->second.st_size, base::ModTime(file->second).UnixNano(), hash);
}

}  // namespace vorn::gitx
