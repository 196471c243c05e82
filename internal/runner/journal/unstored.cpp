/*
 * Keeps a fixed-size file of JSON lines that can be rewritten without asking the disk for more
 * room. Reserve has to come first: it creates the file, fills it up with newlines and syncs it.
 * Write then builds a full-size image in memory and lays it over the file from offset 0, and Load
 * splits the text at newlines and keeps the lines that decode. No descriptor stays open between
 * calls, so the object holds just the path.
 */
#include "internal/runner/journal/unstored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/runner/journal/journal.h"

namespace vorn::journal {
namespace {

constexpr std::string_view kUnstoredFile = "unstored";

// Writes bytes at offset, whole.
base::Status WriteAt(int fd, std::string_view bytes, off_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round the loop for the rest. A result of 0 sets no errno and would loop
    // forever, so it is reported as EIO.
    if (n <= 0) return base::Fail(base::ErrnoError(n < 0 ? errno : EIO, "write", path));
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

}  // namespace

base::Result<UnstoredRecord> UnstoredRecord::Reserve(const std::string& dir) {
  VORN_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  const std::string path = (std::filesystem::path(dir) / kUnstoredFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  // The steps run in a lambda so that each early return still reaches the one close below.
  base::Status st = [&]() -> base::Status {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
    // A record already long enough is not written at all, so a later start succeeds on a full
    // disk.
    if (static_cast<size_t>(info.st_size) >= kUnstoredSize) return base::Ok();
    // Only the missing tail is added: a file of 100 bytes gets 16384 - 100 = 16284 newlines from
    // offset 100, and its lines stay.
    const std::string pad(kUnstoredSize - static_cast<size_t>(info.st_size), '\n');
    VORN_RETURN_IF_ERROR(WriteAt(fd, pad, info.st_size, path));
    // The blocks must be the disk's before they are counted on.
    if (::fsync(fd) != 0) return base::Fail(base::ErrnoError(errno, "sync", path));
    return base::Ok();
  }();
  ::close(fd);
  if (!st) return base::Fail(st.error());
  return UnstoredRecord(path);
}

base::Result<std::vector<Unstored>> UnstoredRecord::Load() const {
  VORN_ASSIGN_OR_RETURN(const std::string text, base::ReadFile(path_));
  std::vector<Unstored> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still taken whole, then the empty rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // A line may decode and still name an unusable job, such as "../x"; it is dropped like a
    // damaged one.
    if (auto entry = base::FromJSON<Unstored>(line); entry && ValidJobID(entry->job_id)) {
      entries.push_back(*std::move(entry));
    }
  }
  return entries;
}

base::Result<size_t> UnstoredRecord::Write(const std::vector<Unstored>& entries) const {
  std::string text;
  size_t written = 0;
  for (const Unstored& entry : entries) {
    auto line = base::ToJSON(entry);
    // Skips rather than stops, so a short entry after one that is too long still gets in. The
    // extra 1 is the newline. Entries that fail to encode are left out and not counted either.
    if (!line || text.size() + line->size() + 1 > kUnstoredSize) continue;
    text += *line + "\n";
    ++written;
  }
  // Padding to the full size wipes whatever longer text was there before and keeps the file's
  // length unchanged.
  text.resize(kUnstoredSize, '\n');
  // No O_CREAT: a record that was never reserved is not made here, where
  // it would need room.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path_));
  base::Status st = WriteAt(fd, text, 0, path_);
  ::close(fd);
  if (!st) return base::Fail(st.error());
  return written;
}

}  // namespace vorn::journal
