/*
 * Turns text appended to transcripts into job events, using a saved byte offset per job. A pass
 * copies the follows, reads each file without the lock and hands new items to the mirror callback,
 * which is expected to come back through CommitMirror. There the offset works like a version
 * number: a batch is committed only if the follow still stands where the batch was read from, so
 * nothing is emitted twice when passes, skips and restarts of a follow overlap. Changes to the
 * follows are made and saved under the one mutex.
 */
#include "internal/runner/chatfollow/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/json.h"
#include "internal/base/ticker.h"

namespace vorn::chatfollow {
namespace {

using protocol::EventType;

Event StatusEvent(protocol::JobStatus status) {
  protocol::StatusPayload p;
  p.status = status;
  p.reason = std::string(kTerminal);
  return {EventType::kStatus, base::ToJSON(p).value_or("")};
}
Event Running() { return StatusEvent(protocol::JobStatus::kRunning); }
Event Done() { return StatusEvent(protocol::JobStatus::kDone); }

// A payload that cannot be encoded still gives an event, with an empty payload.
template <class T>
Event Of(EventType type, const T& payload) {
  return {type, base::ToJSON(payload).value_or("")};
}

base::Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  return static_cast<int64_t>(st.st_size);
}

// Reads up to n bytes at offset; fewer at the end of the file.
base::Result<std::string> ReadAt(int fd, int64_t offset, int64_t n, const std::string& path) {
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  // pread may return less than asked, so the loop goes on from what it has; a signal only causes a
  // retry, and zero means the file ended early, which leaves a shorter result.
  while (got < buf.size()) {
    ssize_t r = pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "read", path));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Closes the descriptor on every way out of the reading function, including the early error
// returns; a negative value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Keeps "running" and "done" paired across batches through the open flag. Starting closed, a user
// item and a reply give user, running, assistant and leave the turn open; another user item then
// puts a "done" first. An empty batch is the signal to close an open turn. Items of other kinds
// add nothing and leave the flag as it is.
std::pair<std::vector<Event>, bool> TerminalTurns(const std::vector<ChatItem>& items, bool open) {
  std::vector<Event> events;
  if (items.empty()) {
    if (open) events.push_back(Done());
    return {events, false};
  }
  for (const ChatItem& item : items) {
    if (item.kind == "user") {
      if (open) events.push_back(Done());
      events.push_back(Of(EventType::kUser, protocol::TextPayload{.text = item.text}));
      events.push_back(Running());
      open = true;
    } else if (item.kind == "assistant") {
      // A reply or tool step can come without a user item in front, for instance when following
      // began in the middle of a turn, so it opens the turn itself.
      if (!open) events.push_back(Running());
      events.push_back(Of(EventType::kAssistant, protocol::TextPayload{.text = item.text}));
      open = true;
    } else if (item.kind == "tool") {
      if (!open) events.push_back(Running());
      events.push_back(Of(EventType::kTool, protocol::ToolPayload{.name = item.name, .detail = item.text}));
      open = true;
    } else if (item.kind == "notice") {
      if (open) events.push_back(Done());
      protocol::ReminderPayload r;
      r.kind = std::string(protocol::kReminderInterrupted);
      r.text = item.text;
      events.push_back(Of(EventType::kReminder, r));
      open = false;
    }
  }
  return {events, open};
}

// For "user|one\nassis" this is the first 9 bytes; the rest waits until its line feed is written.
std::string_view CompleteLines(std::string_view chunk) {
  size_t last = chunk.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : chunk.substr(0, last + 1);
}

base::Result<NewLines> ReadNewLines(const Follow& follow, const ParseFunc& parse) {
  // The size is taken from the open descriptor, so size and bytes belong to the same file even if
  // the path is replaced meanwhile.
  Fd fd(open(follow.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError(errno, "open", follow.path));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", follow.path));
  const int64_t size = st.st_size;
  // The old offset means nothing in a shorter file, so following goes on from its present end and
  // what it holds now is not mirrored.
  if (size < follow.offset) return NewLines{{}, size};
  if (size == follow.offset) return NewLines{{}, follow.offset};
  VORN_ASSIGN_OR_RETURN(std::string chunk,
                        ReadAt(fd.get(), follow.offset, std::min(size - follow.offset, kMaxRead), follow.path));
  std::string_view lines = CompleteLines(chunk);
  // Only a full read without a line feed proves an overlong line. A shorter one is just an
  // unfinished last line and falls through with the offset unchanged.
  if (lines.empty() && static_cast<int64_t>(chunk.size()) == kMaxRead) {
    // One line longer than a whole read: skip it once its end is written,
    // rather than reading the same bytes on every pass.
    for (int64_t at = follow.offset + kMaxRead; at < size; at += kMaxRead) {
      VORN_ASSIGN_OR_RETURN(std::string more, ReadAt(fd.get(), at, std::min(size - at, kMaxRead), follow.path));
      size_t lf = more.find('\n');
      // For a line of 4194314 bytes from offset 0, the second read starts at 4194304 and finds the
      // line feed at index 10, so the next offset is 4194315.
      if (lf != std::string::npos) return NewLines{{}, at + static_cast<int64_t>(lf) + 1};
    }
    return NewLines{{}, follow.offset};
  }
  NewLines out;
  if (!lines.empty() && parse) out.items = parse(follow.agent, lines);
  // Counts whole lines only, so the bytes of a partial last line are read again on the next pass.
  out.next = follow.offset + static_cast<int64_t>(lines.size());
  return out;
}

// The clock is held by reference, so one passed in the options must outlive the follower.
Follower::Follower(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::SystemClock()) {
  if (!options_.store) return;
  if (auto loaded = options_.store->Load(); loaded) follows_ = std::move(*loaded);
}

int64_t Follower::NowUnix() const { return clock_.Now().unix_sec; }

// Needs mu_ held. A failed save does not undo the change in memory, and the next save hands over
// the whole map again.
void Follower::SaveLocked() {
  if (options_.store) (void)options_.store->Save(follows_);
}

bool Follower::Followed(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return follows_.contains(job_id);
}

std::optional<Follow> Follower::Get(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = follows_.find(job_id);
  if (it == follows_.end()) return std::nullopt;
  return it->second;
}

void Follower::Set(const std::string& job_id, Follow follow) {
  std::lock_guard lock(mu_);
  follows_[job_id] = std::move(follow);
  SaveLocked();
}

void Follower::Start(const std::string& job_id, const std::string& agent, const std::string& path) {
  auto size = FileSize(path);
  if (!size) return;
  Set(job_id, Follow{agent, path, *size, false, 0});
}

// Needs mu_ held; CommitMirror calls this directly because the mutex is not recursive. A from that
// no longer matches changes nothing and returns false.
bool Follower::AdvanceLocked(const std::string& job_id, int64_t from, int64_t to) {
  auto it = follows_.find(job_id);
  if (it == follows_.end() || it->second.offset != from) return false;
  it->second.offset = to;
  it->second.active_at = NowUnix();
  SaveLocked();
  return true;
}

bool Follower::Advance(const std::string& job_id, int64_t from, int64_t to) {
  std::lock_guard lock(mu_);
  return AdvanceLocked(job_id, from, to);
}

void Follower::Run(const base::Context& ctx) {
  FollowLinkedChats();
  base::Ticker ticks(clock_, options_.period);
  const base::Event events[] = {ctx.Done()};
  while (!ticks.Wait(events)) FollowOnce();
}

void Follower::FollowLinkedChats() {
  const LinkedChats& l = options_.linked;
  if (!l.job_ids || !l.load_job || !l.bound_session || !l.locate) return;
  auto ids = l.job_ids();
  if (!ids) return;
  for (const std::string& id : *ids) {
    // A follow loaded from the store keeps its offset; starting it again would jump to the
    // transcript's end and lose what was written while the runner was down.
    if (Followed(id)) continue;
    auto job = l.load_job(id);
    if (!job || job->origin != protocol::kOriginTerminal) continue;
    std::optional<std::string> session = l.bound_session(job->cli, id);
    if (!session) continue;
    auto path = l.locate(job->cli, *session);
    if (!path) continue;
    Start(id, job->cli, *path);
  }
}

void Follower::FollowOnce() {
  // Working on a copy keeps mu_ free during file reads and the mirror call. CommitMirror takes
  // mu_, so holding it here would deadlock.
  FollowMap copy;
  {
    std::lock_guard lock(mu_);
    copy = follows_;
  }
  for (const auto& [job_id, f] : copy) {
    auto read = ReadNewLines(f, options_.parse);
    if (!read) {
      // Only a missing file ends the follow; after other errors it stays and is tried again on the
      // next pass.
      if (base::IsNotExist(read.error())) {
        std::lock_guard lock(mu_);
        follows_.erase(job_id);
        SaveLocked();
      }
      continue;
    }
    if (read->next != f.offset) {
      if (!read->items.empty()) {
        // The answer can be ignored: a refused batch leaves the offset alone, so the next pass
        // reads the same lines again.
        if (options_.mirror) options_.mirror(job_id, read->items, f.offset, read->next);
      } else {
        // Lines without items, a shrunken file and a skipped overlong line emit nothing, so the
        // offset moves without the mirror.
        Advance(job_id, f.offset, read->next);
      }
    } else if (f.open && clock_.Now().unix_sec - f.active_at >= options_.quiet / std::chrono::seconds(1)) {
      // With the default 20 s, a turn last active at 100 stays open at 119 and is closed at 120.
      // The empty batch makes TerminalTurns emit "done"; if it is refused, the next pass offers it
      // again.
      if (options_.mirror) options_.mirror(job_id, {}, f.offset, f.offset);
    }
  }
}

bool Follower::CommitMirror(const std::string& job_id, const std::vector<ChatItem>& items, int64_t from, int64_t to,
                            const std::function<void(const Event&)>& emit) {
  std::lock_guard lock(mu_);
  auto it = follows_.find(job_id);
  if (it == follows_.end() || it->second.offset != from) return false;
  auto [events, open] = TerminalTurns(items, it->second.open);
  // Runs with mu_ held, so emit must not call back into follower methods that lock it.
  for (const Event& e : events) emit(e);
  // Set before the advance, so one save stores the new flag and the new offset together.
  it->second.open = open;
  return AdvanceLocked(job_id, from, to);
}

void Follower::SkipOwnTurn(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = follows_.find(job_id);
  if (it == follows_.end()) return;
  // The changes go to a copy, so when the file size cannot be read, the stored follow keeps both
  // its offset and its open flag.
  Follow f = it->second;
  const bool was_open = f.open;
  f.open = false;
  if (f.agent == "claude") {
    if (!was_open) return;
  } else {
    auto size = FileSize(f.path);
    if (!size) return;
    f.offset = *size;
  }
  it->second = f;
  SaveLocked();
}

}  // namespace vorn::chatfollow
