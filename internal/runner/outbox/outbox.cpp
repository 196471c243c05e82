/*
 * Keeps job events on disk, one file each, until they are sent or given up. Put writes the file
 * first and then adds the entry to a list sorted by order, which Pending hands out; Done deletes
 * the file and DeadLetter moves it to "dead", where PruneDead removes it once it is old. Beside
 * that, the highest sequence number of each job is kept in memory and saved under "last", so it
 * outlives the event files. Here mu_ guards the memory and save_mu_ the saving; where both are
 * needed, save_mu_ is taken first.
 */
#include "internal/runner/outbox/outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/order_name.h"
#include "internal/base/ticker.h"

namespace vorn::outbox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeadDir = "dead";
constexpr const char* kLastDir = "last";

// Whether id can name a file of the record: letters, digits and "_" only,
// so that no id leads outside its folder.
bool FileSafe(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool ByOrder(const SharedEntry& e, int64_t order) { return e->order < order; }

}  // namespace

base::Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& dir, const base::Clock& clock) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::unique_ptr<Outbox> out(new Outbox(dir, clock));

  std::vector<std::pair<std::string, int64_t>> names;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    std::string name = de.path().filename().string();
    if (auto order = base::ParseOrderName(name)) names.emplace_back(std::move(name), *order);
  }
  std::ranges::sort(names);
  for (auto& [name, order] : names) {
    const fs::path path = fs::path(dir) / name;
    auto bytes = base::ReadFile(path);
    base::Result<protocol::JobEvent> event =
        bytes ? base::FromJSON<protocol::JobEvent>(*bytes) : base::Fail(bytes.error());
    if (!event) {
      fs::remove(path, ec);
      continue;
    }
    // No lock is needed although the method's name asks for one: nobody else has the object yet.
    out->AddLocked(std::make_shared<const Entry>(Entry{std::move(*event), std::move(name), order}));
  }
  out->LoadLastSeqs();
  // Orders are never negative, whatever the clock says.
  const int64_t now = std::max<int64_t>(clock.Now().UnixNano(), 0);
  // Starting from the newest stored order keeps new entries behind old ones when the clock was set
  // back: with 500 stored and a clock at 300, the next Put gets 501.
  out->last_ = out->entries_.empty() ? now : std::max(now, out->entries_.back()->order);
  (void)out->PruneDead(clock.Now());
  return out;
}

void Outbox::LoadLastSeqs() {
  const fs::path folder = fs::path(dir_) / kLastDir;
  std::error_code ec;
  // This has to be asked before the folder is made below, or it would be true on every start.
  knew_last_ = fs::is_directory(folder, ec);
  // From this start on the numbers are recorded, even before one is saved:
  // a kill before the first save must not make the next start take the
  // journals as sent.
  if (!knew_last_) (void)base::MkdirAll(folder, 0700);
  for (const std::string& name : base::SortedNames(folder)) {
    if (!FileSafe(name)) continue;
    auto text = base::ReadFile(folder / name);
    int64_t seq = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), seq).ec != std::errc()) continue;
    // A stored event may be ahead of the saved number: with 7 pending and 5 saved, 7 stays the
    // last one while saved_ keeps 5, so the job is still due for saving.
    last_seqs_[name] = std::max(last_seqs_[name], seq);
    saved_[name] = seq;
  }
}

// The caller holds mu_. The number only ever rises, and only a rise marks the job as unsaved.
void Outbox::RaiseLocked(std::string_view job_id, int64_t seq) {
  auto it = last_seqs_.find(job_id);
  if (it == last_seqs_.end()) it = last_seqs_.emplace(std::string(job_id), 0).first;
  if (seq <= it->second) return;
  it->second = seq;
  unsaved_.emplace(job_id);
}

void Outbox::AddLocked(SharedEntry entry) {
  // Puts on several threads can finish out of order: if 11 is added before 10, the search still
  // places 10 in front of it.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry->order, ByOrder);
  RaiseLocked(entry->event.job_id, entry->event.seq);
  // This is a count because the same job and number may be queued more than once; HasPending must
  // hold until the last one is gone.
  ++seqs_[entry->event.job_id][entry->event.seq];
  entries_.insert(at, std::move(entry));
}

// The caller holds mu_. An entry that is no longer listed is ignored, so finishing one twice does
// not lower the count twice.
void Outbox::ForgetLocked(const Entry& entry) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.order, ByOrder);
  if (at == entries_.end() || (*at)->order != entry.order || (*at)->name != entry.name) return;
  const Entry& stored = **at;
  auto job = seqs_.find(stored.event.job_id);
  if (job != seqs_.end()) {
    auto seq = job->second.find(stored.event.seq);
    if (seq != job->second.end() && --seq->second <= 0) job->second.erase(seq);
    if (job->second.empty()) seqs_.erase(job);
  }
  entries_.erase(at);
}

base::Status Outbox::Put(protocol::JobEvent event) {
  VORN_ASSIGN_OR_RETURN(const std::string bytes, base::ToJSON(event));
  int64_t order = 0;
  {
    std::lock_guard lock(mu_);
    // Orders rise strictly even when the clock stands still or goes back: after 100, a clock at
    // 100 gives 101. The lock is let go before the file is written, so slow disk work does not
    // block readers.
    last_ = std::max(last_ + 1, clock_.Now().UnixNano());
    order = last_;
  }
  std::string name = base::OrderName(order);
  base::AtomicOptions options;
  options.mode = 0600;
  options.sync_file = false;
  options.sync_dir = false;
  // A failed write leaves the list untouched; its order number is simply never used again.
  if (auto st = base::WriteFileAtomic(fs::path(dir_) / name, bytes, options); !st) return st;
  auto entry = std::make_shared<const Entry>(Entry{std::move(event), std::move(name), order});
  {
    std::lock_guard lock(mu_);
    AddLocked(std::move(entry));
  }
  // The signal comes after the entry is listed, so whoever it wakes finds it in Pending.
  wake_.Send();
  return base::Ok();
}

std::vector<SharedEntry> Outbox::Pending() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// Gives the oldest entries first, and all of them when max is larger than the list.
std::vector<SharedEntry> Outbox::Pending(size_t max) const {
  std::lock_guard lock(mu_);
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(std::min(max, entries_.size()));
  return std::vector<SharedEntry>(entries_.begin(), end);
}

// While an event's file exists, the next start can learn its number from there; after removal only
// the record in "last" has it. So the number is saved first, unless one at least as high is on
// disk already. A failed save does not stop the removal, but the job stays marked for the next
// one.
void Outbox::SaveLastSeqBeforeRemoving(const Entry& entry) {
  std::lock_guard saving(save_mu_);
  if (auto it = saved_.find(entry.event.job_id); it != saved_.end() && it->second >= entry.event.seq) return;
  bool unsaved = false;
  {
    std::lock_guard lock(mu_);
    unsaved = unsaved_.contains(entry.event.job_id);
  }
  if (unsaved) (void)SaveLastSeqsLocked();
}

base::Status Outbox::Done(const Entry& entry) {
  SaveLastSeqBeforeRemoving(entry);
  const fs::path path = fs::path(dir_) / entry.name;
  // A file that is already gone counts as removed, so a repeated call succeeds. On other errors
  // the entry stays pending and can be tried again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError(errno, "remove", path.string()));
  }
  std::lock_guard lock(mu_);
  ForgetLocked(entry);
  return base::Ok();
}

base::Status Outbox::DeadLetter(const Entry& entry) {
  SaveLastSeqBeforeRemoving(entry);
  const fs::path dead = fs::path(dir_) / kDeadDir;
  if (auto st = base::MkdirAll(dead, 0700); !st) return st;
  const fs::path from = fs::path(dir_) / entry.name;
  // A rename keeps the file's modification time, so the retention in PruneDead counts from when
  // the event was written, not from when it was given up.
  if (::rename(from.c_str(), (dead / entry.name).c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError(errno, "rename", from.string()));
  }
  std::lock_guard lock(mu_);
  ForgetLocked(entry);
  return base::Ok();
}

int64_t Outbox::MaxPendingSeq(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto job = seqs_.find(job_id);
  if (job == seqs_.end() || job->second.empty()) return 0;
  // The map is sorted by sequence number, so its last key is the highest.
  return job->second.rbegin()->first;
}

bool Outbox::HasPending(std::string_view job_id, int64_t seq) const {
  std::lock_guard lock(mu_);
  auto job = seqs_.find(job_id);
  return job != seqs_.end() && job->second.contains(seq);
}

int64_t Outbox::LastSeq(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = last_seqs_.find(job_id);
  return it == last_seqs_.end() ? 0 : it->second;
}

void Outbox::NoteLastSeq(std::string_view job_id, int64_t seq) {
  std::lock_guard lock(mu_);
  RaiseLocked(job_id, seq);
}

base::Status Outbox::SaveLastSeqs() {
  std::lock_guard saving(save_mu_);
  return SaveLastSeqsLocked();
}

// The caller holds save_mu_, not mu_, which is taken here only around the copying and never during
// file writes.
base::Status Outbox::SaveLastSeqsLocked() {
  std::map<std::string, int64_t> changed;
  {
    std::lock_guard lock(mu_);
    // Copying and clearing under one lock means a number raised during the writes marks its job
    // anew and goes out with the next save.
    for (const std::string& id : unsaved_) changed.emplace(id, last_seqs_[id]);
    unsaved_.clear();
  }
  // Called every few seconds at rest: nothing to save touches no file.
  if (changed.empty()) return base::Ok();
  const fs::path folder = fs::path(dir_) / kLastDir;
  base::Status st = base::MkdirAll(folder, 0700);
  base::AtomicOptions options;
  options.mode = 0600;
  options.sync_file = false;
  options.sync_dir = false;
  std::vector<std::string> failed;
  for (const auto& [id, seq] : changed) {
    if (!FileSafe(id)) continue;
    // After the first failure no more files are tried; that job and the safe ones after it go back
    // to unsaved_ below.
    if (st) st = base::WriteFileAtomic(folder / id, std::to_string(seq), options);
    if (st) {
      saved_[id] = seq;
    } else {
      failed.push_back(id);
    }
  }
  if (!failed.empty()) {
    std::lock_guard lock(mu_);
    unsaved_.insert(failed.begin(), failed.end());
  }
  return st;
}

PruneResult Outbox::PruneDead(base::Time now) {
  PruneResult result;
  const fs::path dead = fs::path(dir_) / kDeadDir;
  std::error_code ec;
  fs::directory_iterator it(dead, ec);
  if (ec) {
    // Without the folder nothing was ever given up, which is not an error.
    if (ec == std::errc::no_such_file_or_directory) return result;
    result.status = base::Fail(base::ErrnoError(ec.value(), "open", dead.string()));
    return result;
  }
  std::vector<std::string> failures;
  for (const auto& de : it) {
    struct stat st {};
    // lstat does not follow links, so links and folders are passed over and only regular files are
    // removed.
    if (::lstat(de.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const base::Time mtime = base::ModTime(st);
    // A file exactly as old as the retention is still kept.
    if (now.Sub(mtime) <= kDeadRetention) continue;
    if (::unlink(de.path().c_str()) == 0 || errno == ENOENT) {
      ++result.removed;
    } else {
      failures.push_back(base::ErrnoError(errno, "remove", de.path().string()).Message());
    }
  }
  if (!failures.empty()) result.status = base::Fail(base::Error(fmt::format("{}", fmt::join(failures, "\n"))));
  return result;
}

// Runs until the context is done. A failed pruning is not reported; the next tick tries the same
// files again.
base::Status Outbox::KeepDeadPruned(const base::Context& ctx) {
  base::Ticker ticks(clock_, kPruneInterval);
  const base::Event done[] = {ctx.Done()};
  while (!ticks.Wait(done)) (void)PruneDead(clock_.Now());
  return base::Ok();
}

}  // namespace vorn::outbox
