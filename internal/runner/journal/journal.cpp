/*
 * Keeps the state of each job on disk in a folder of its own: a record that is replaced whole, a
 * log of events that only grows, and small note files. Events enter through Append as one JSON
 * line each and come back through ReadLines, which Follow calls again from a remembered offset and
 * LastSeq runs from the start. Damaged lines stay in the log; Follow and Events pass over them,
 * while LastSeq still counts them. Writers create the job folder when needed, so no separate setup
 * call has to come first.
 */
#include "internal/runner/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::journal {
namespace {

constexpr std::string_view kJobFile = "job.json";
constexpr std::string_view kEventsFile = "events.jsonl";
constexpr std::string_view kLostFile = "lost-events";
constexpr std::string_view kAnsweredFile = "answered";
constexpr std::string_view kAgentPendingFile = "agent-pending";
constexpr std::string_view kAfterTurnFile = "after-turn";

// Methods that are given a job id build their paths here. ValidJobID admits only lower-case
// letters and digits after "job_", so the id is a single path component and cannot lead out of
// dir.
base::Result<std::string> JobDir(const std::string& dir, std::string_view id) {
  if (!ValidJobID(id)) return base::Failf("invalid job id {}", base::GoQuote(id));
  return (std::filesystem::path(dir) / id).string();
}

// Reads the lines of path from offset on and hands each to on_line (without
// its newline). Returns the offset just past the last complete line; the
// bytes of a line whose newline has not arrived are left for the next read,
// or, with tail, handed over too as a last line of their own.
base::Result<off_t> ReadLines(const std::string& path, off_t offset, bool tail,
                              const std::function<void(std::string_view)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(err, "seek", path));
  }
  char buf[4096];
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read failure: keep what we have
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // Only finished lines move the offset, and line also holds the pieces from earlier chunks.
      // Reading "ab\ncd" from offset 0 hands over "ab" and gives 3, so the next read starts at
      // "cd" again.
      offset += static_cast<off_t>(line.size() + 1);
      // The view points into line, which is cleared right after, so a callback that wants to keep
      // the text must copy it.
      on_line(line);
      line.clear();
    }
  }
  ::close(fd);
  // The offset is not moved for this unfinished line, so a later read from the returned offset
  // would see it again.
  if (tail && !line.empty()) on_line(line);
  return offset;
}

// Hands each complete, decodable event line to visit.
base::Result<off_t> ReadFrom(const std::string& path, off_t offset, const Visitor& visit) {
  return ReadLines(path, offset, false, [&](std::string_view line) {
    // A line that does not decode is passed over without an error, yet its bytes count in the
    // offset, so a follower does not come back to it.
    if (auto event = base::FromJSON<protocol::JobEvent>(line)) visit(*event);
  });
}

// The number a line that does not decode still shows: every line starts
// with its job id and then its number, so a line cut short after the
// number's first following byte keeps it. Nothing when the number itself
// was cut or spoiled.
std::optional<int64_t> SalvageSeq(std::string_view line) {
  constexpr std::string_view kKey = "\"seq\":";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kKey.size());
  int64_t seq = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
  // The comma proves that the number is complete. A line cut after "seq":12 could have been 12 or
  // 120, so it yields nothing, while "seq":12, yields 12.
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ',') return std::nullopt;
  return seq;
}

// Appends bytes with one write where the system allows, the rest after it.
base::Status WriteWhole(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "write", path));
    // A write may take only part of the bytes; what it took is dropped here and the loop sends the
    // rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Whether the file ends inside a line: a write a crash or a full disk cut
// short left its bytes without their newline.
base::Result<bool> EndsTorn(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  // An empty file has no last byte, and the read position below would be -1.
  if (st.st_size == 0) return false;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  // A read of 0 bytes means the file shrank after fstat. That does not set errno, so EIO stands in
  // for it.
  if (n != 1) return base::Fail(base::ErrnoError(n < 0 ? errno : EIO, "read", path));
  return last != '\n';
}

}  // namespace

bool ValidJobID(std::string_view id) {
  constexpr std::string_view kPrefix = "job_";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  // With the prefix, a valid id has 5 to 68 characters; "job_" alone is refused.
  if (rest.empty() || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::Sentinel("this runner has no record of that job");
  return err;
}

// job.json is replaced whole, never rewritten in place, so `vorn attach` and
// other readers never see half a record.
base::Status Journal::SaveJob(const protocol::Job& job) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, job.id));
  VORN_ASSIGN_OR_RETURN(const std::string bytes, base::ToJSONIndent(job, "  "));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  return base::WriteFileAtomic(std::filesystem::path(folder) / kJobFile, bytes, base::AtomicOptions::StateFile());
}

// Only a missing job.json becomes ErrNotFound. Other read errors and a record that does not decode
// keep their own error, so callers can tell an unknown job from a damaged one.
base::Result<protocol::Job> Journal::LoadJob(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  auto bytes = base::ReadFile(std::filesystem::path(folder) / kJobFile);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Fail(ErrNotFound());
    return base::Fail(bytes.error());
  }
  return base::FromJSON<protocol::Job>(*bytes);
}

// A torn last line is ended with a newline of its own before the event is
// added, so it stays one damaged line that readers skip (its number still
// counts, see LastSeq) and never spoils the event written after it.
base::Status Journal::Append(const protocol::JobEvent& event) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, event.job_id));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  VORN_ASSIGN_OR_RETURN(std::string line, base::ToJSON(event));
  line.push_back('\n');
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  // Read access is needed because EndsTorn looks at the last byte through this descriptor.
  // O_APPEND puts each write at the current end of the file, whatever was read before.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  // The macro inside returns early on failure; the lambda confines that return, so the descriptor
  // is still closed below.
  base::Status st = [&]() -> base::Status {
    VORN_ASSIGN_OR_RETURN(const bool torn, EndsTorn(fd, path));
    // The newline joins the same buffer as the event, so both normally go out in one write. After
    // a torn {"job the file continues with a newline, the whole event and its own newline.
    if (torn) line.insert(line.begin(), '\n');
    return WriteWhole(fd, line, path);
  }();
  ::close(fd);
  return st;
}

// Shows the events so far, then, with follow, polls for more. A log that does not exist yet is no
// error: the offset stays 0 and the next round tries again. The end of ctx is the normal way to
// stop following and returns Ok.
base::Status Journal::Follow(const base::Context& ctx, std::string_view id, bool follow,
                             const Visitor& visit) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  off_t offset = 0;
  for (;;) {
    auto next = ReadFrom(path, offset, visit);
    if (next) {
      offset = *next;
    } else if (!base::IsNotExist(next.error())) {
      return base::Fail(next.error());
    }
    if (!follow) return base::Ok();
    if (ctx.Done().WaitFor(poll)) return base::Ok();
  }
}

base::Result<std::vector<protocol::JobEvent>> Journal::Events(std::string_view id) const {
  std::vector<protocol::JobEvent> events;
  VORN_RETURN_IF_ERROR(
      Follow(base::Background(), id, false, [&](const protocol::JobEvent& e) { events.push_back(e); }));
  return events;
}

// Scans the whole log, including a last line without its newline, for the highest number in use.
// After events 1 and 2, a damaged line with no readable number counts as 3, and one that still
// shows 7 gives max(3, 7) = 7. A job without a log gives 0.
base::Result<int64_t> Journal::LastSeq(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  int64_t highest = 0;
  auto read = ReadLines(path, 0, true, [&](std::string_view line) {
    // An empty line does not decode either, and without this check it would count as a damaged
    // event and raise the result by one.
    if (line.empty()) return;
    if (auto event = base::FromJSON<protocol::JobEvent>(line)) {
      highest = std::max(highest, event->seq);
    } else {
      // Lines are in number order: a damaged one had at least the next.
      highest = std::max(highest + 1, SalvageSeq(line).value_or(0));
    }
  });
  if (!read && !base::IsNotExist(read.error())) return base::Fail(read.error());
  return highest;
}

// Adds a line such as "5 9" to those already noted, so several ranges can gather until TakeLost
// collects them.
base::Status Journal::NoteLost(std::string_view id, SeqRange range) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  const std::string path = (std::filesystem::path(folder) / kLostFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  base::Status st = WriteWhole(fd, std::to_string(range.first) + " " + std::to_string(range.last) + "\n", path);
  ::close(fd);
  return st;
}

// Returns the noted ranges and deletes their file, so after success the caller holds the only
// copy. When the file cannot be removed the call fails without handing out ranges, and they stay
// on disk for a later call.
base::Result<std::vector<SeqRange>> Journal::TakeLost(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kLostFile).string();
  std::vector<SeqRange> ranges;
  auto read = ReadLines(path, 0, false, [&](std::string_view line) {
    SeqRange r;
    const char* end = line.data() + line.size();
    auto first = std::from_chars(line.data(), end, r.first);
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return;
    auto last = std::from_chars(first.ptr + 1, end, r.last);
    // The second number must reach the end of the line: "5 9" becomes {5, 9}, while "5 9x" is
    // dropped.
    if (last.ec == std::errc() && last.ptr == end) ranges.push_back(r);
  });
  if (!read) {
    if (base::IsNotExist(read.error())) return ranges;
    return base::Fail(read.error());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove", path));
  return ranges;
}

// Replaces the previous number, so only the latest one is kept, unlike the ranges that NoteLost
// gathers.
base::Status Journal::NoteAnswered(std::string_view id, int64_t seq) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  return base::WriteFileAtomic(std::filesystem::path(folder) / kAnsweredFile, std::to_string(seq) + "\n",
                               base::AtomicOptions::StateFile());
}

// Returns 0 for an invalid id, an absent or unreadable file, and text that is not one positive
// number, so callers cannot tell these cases apart.
int64_t Journal::Answered(std::string_view id) const {
  auto folder = JobDir(dir, id);
  if (!folder) return 0;
  auto bytes = base::ReadFile(std::filesystem::path(*folder) / kAnsweredFile);
  if (!bytes) return 0;
  const std::string_view text = base::TrimSpace(*bytes);
  int64_t seq = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), seq);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && seq > 0 ? seq : 0;
}

namespace {

base::Status WriteNote(const std::string& dir, std::string_view id, std::string_view name, std::string_view text) {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  return base::WriteFileAtomic(std::filesystem::path(folder) / name, text, base::AtomicOptions::StateFile());
}

// Turns an invalid id or a failed read into an empty string, which therefore looks the same as a
// note that was saved empty.
std::string ReadNote(const std::string& dir, std::string_view id, std::string_view name) {
  auto folder = JobDir(dir, id);
  if (!folder) return "";
  auto bytes = base::ReadFile(std::filesystem::path(*folder) / name);
  return bytes ? *std::move(bytes) : std::string();
}

base::Status RemoveNote(const std::string& dir, std::string_view id, std::string_view name) {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / name).string();
  // A note that is already gone counts as removed, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove", path));
  return base::Ok();
}

// Accepts one positive number with white space around it: "42\n" gives 42, while "", "0", "-3" and
// "42x" give 0.
int64_t PositiveNumber(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && n > 0 ? n : 0;
}

}  // namespace

// Only a positive seq is useful here, since AgentPending reads zero or less back as 0, the same as
// no note.
base::Status Journal::NoteAgentPending(std::string_view id, int64_t seq) const {
  return WriteNote(dir, id, kAgentPendingFile, std::to_string(seq) + "\n");
}

int64_t Journal::AgentPending(std::string_view id) const {
  return PositiveNumber(ReadNote(dir, id, kAgentPendingFile));
}

base::Status Journal::ClearAgentPending(std::string_view id) const { return RemoveNote(dir, id, kAgentPendingFile); }

// The text is stored as given, with no newline added, and AfterTurn returns it untrimmed.
base::Status Journal::NoteAfterTurn(std::string_view id, std::string_view note) const {
  return WriteNote(dir, id, kAfterTurnFile, note);
}

std::string Journal::AfterTurn(std::string_view id) const { return ReadNote(dir, id, kAfterTurnFile); }

base::Status Journal::ClearAfterTurn(std::string_view id) const { return RemoveNote(dir, id, kAfterTurnFile); }

// Takes the modification time of the event log alone, so saving the job or a note does not count
// as activity. A job without a log gives the stat error, not ErrNotFound.
base::Result<base::Time> Journal::LastActivity(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  return base::ModTime(st);
}

base::Result<std::vector<std::string>> Journal::JobIDs() const {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A journal folder that was never made simply means no jobs yet.
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return base::Fail(base::ErrnoError(ec.value(), "open", dir));
  }
  // A failed increment moves the iterator to the end, so the loop stops and ec tells the check
  // below why. An error left in ec by the type tests is overwritten by the next increment.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory follows links, so the separate test is what keeps out a link to a folder.
    if (ValidJobID(name) && it->is_directory(ec) && !it->is_symlink(ec)) ids.push_back(name);
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "read", dir));
  // The system lists entries in no particular order; sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vorn::journal
