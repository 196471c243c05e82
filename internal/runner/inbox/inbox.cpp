/*
 * Holds each job's pending commands and done ids in memory and backs them with files, so that the
 * same state can be rebuilt after a restart. Open fills the memory from the job folders through
 * LoadJob, which reads done.json first and then sorts the entry files into pending and done. After
 * that, Accept adds an entry file and Done moves an id into done.json before deleting its file.
 * Accept, Done and Pending share jobs_ and last_ under mu_; Open needs no lock because nobody else
 * has the object yet. Where files disagree, done.json wins.
 */
#include "internal/runner/inbox/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/order_name.h"
#include "internal/base/quote.h"

namespace vorn::inbox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDoneFile = "done.json";
// A job folder with nothing pending is removed at Open once its last Done
// is more than this old.
constexpr base::Duration kExpireAfter = std::chrono::hours(24 * 7);

bool Contains(std::span<const std::string> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The error is dropped because a file that stays is simply met again by the next Open.
void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct DoneFile {
  std::vector<std::string> ids;
  // Unset when done.json is missing or its stat fails; LoadJob then does not expire the folder.
  std::optional<base::Time> written;
};

base::Result<DoneFile> ReadDone(const fs::path& job_dir) {
  DoneFile out;
  const fs::path path = job_dir / kDoneFile;
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    // A missing list is normal for a job with no finished command. Other read errors must fail,
    // since an empty list in their place would let finished commands run again.
    if (base::IsNotExist(bytes.error())) return out;
    return base::Fail(bytes.error());
  }
  // Anything but an array of strings counts as no done ids.
  if (auto ids = base::FromJSON<std::vector<std::string>>(*bytes)) out.ids = std::move(*ids);
  // Done rewrites the file each time it records an id, so the modification time tells when the
  // last one was recorded.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) out.written = base::ModTime(st);
  return out;
}

// The entry files of a job folder in file-name order; unreadable, malformed
// and id-less ones are deleted.
std::vector<Entry> ReadEntries(const fs::path& job_dir) {
  std::vector<std::pair<std::string, int64_t>> names;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(job_dir, ec)) {
    std::string name = de.path().filename().string();
    if (auto order = base::ParseOrderName(name)) names.emplace_back(std::move(name), *order);
  }
  // Directory iteration has no set order. The numbers are zero-padded to equal width, so sorting
  // the names as text also sorts them by order.
  std::ranges::sort(names);
  std::vector<Entry> entries;
  for (auto& [name, order] : names) {
    const fs::path path = job_dir / name;
    auto bytes = base::ReadFile(path);
    base::Result<Entry> entry = bytes ? base::FromJSON<Entry>(*bytes) : base::Fail(bytes.error());
    if (!entry || entry->frame.command_id.empty()) {
      RemoveQuietly(path);
      continue;
    }
    // Neither value is in the JSON. Done needs the name to delete the file, and LoadJob needs the
    // order to raise last_.
    entry->name = std::move(name);
    entry->order = order;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::string_view String(Decision d) {
  switch (d) {
    case Decision::kNew:
      return "new";
    case Decision::kDuplicatePending:
      return "duplicate-pending";
    case Decision::kDuplicateDone:
      return "duplicate-done";
  }
  return "unknown";
}

// The id becomes a folder name under dir_. With no slash or dot allowed, it is always a single
// path component.
bool ValidJobID(std::string_view id) {
  if (!id.starts_with("job_")) return false;
  std::string_view rest = id.substr(4);
  if (rest.empty() || rest.size() > 64) return false;
  return std::ranges::all_of(rest, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Decision Classify(std::span<const std::string> pending_ids, std::span<const std::string> done_ids,
                  std::string_view id) {
  // Done is checked first, so an id found in both lists counts as carried out.
  if (Contains(done_ids, id)) return Decision::kDuplicateDone;
  if (Contains(pending_ids, id)) return Decision::kDuplicatePending;
  return Decision::kNew;
}

std::vector<std::string> Remember(std::span<const std::string> done, std::string_view id, size_t limit) {
  std::vector<std::string> out(done.begin(), done.end());
  if (Contains(done, id)) return out;
  out.emplace_back(id);
  // Drops from the front, where the oldest ids are: a, b, c plus d with limit 3 makes four, so a
  // goes and b, c, d stay.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

Replayed Replay(std::vector<Entry> entries, std::span<const std::string> done_ids) {
  Replayed r;
  for (Entry& e : entries) {
    (Contains(done_ids, e.frame.command_id) ? r.done : r.pending).push_back(std::move(e));
  }
  return r;
}

base::Status WriteDurable(const std::string& dir, const std::string& name, std::string_view bytes) {
  base::AtomicOptions options;
  options.mode = 0600;
  options.sync_file = true;
  // The folder is flushed separately below, where a failure can be ignored.
  options.sync_dir = false;
  if (auto st = base::WriteFileAtomic(fs::path(dir) / name, bytes, options); !st) return st;
  // The rename is already done; a folder that cannot be flushed is no reason
  // to report the write as failed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Inbox>> Inbox::Open(const std::string& dir, base::Time now) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  // Orders are never negative, whatever the clock says.
  std::unique_ptr<Inbox> in(new Inbox(dir, std::max<int64_t>(now.UnixNano(), 0)));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "open", dir));
  // Collected before loading, because LoadJob may remove a folder and that must not happen under a
  // running iterator.
  std::vector<std::string> job_ids;
  for (const auto& de : it) {
    std::string name = de.path().filename().string();
    // is_directory follows links, so links need their own test to be left out.
    if (de.is_directory(ec) && !de.is_symlink(ec) && ValidJobID(name)) job_ids.push_back(std::move(name));
  }
  for (const std::string& id : job_ids) {
    if (auto loaded = in->LoadJob(id, now); !loaded) return base::Fail(loaded.error());
  }
  return in;
}

base::Result<bool> Inbox::LoadJob(const std::string& job_id, base::Time now) {
  const fs::path job_dir = fs::path(dir_) / job_id;
  auto done = ReadDone(job_dir);
  if (!done) return base::Fail(done.error());
  Replayed r = Replay(ReadEntries(job_dir), done->ids);
  // Finishes a Done that stopped after writing done.json but before deleting the entry file.
  for (const Entry& e : r.done) RemoveQuietly(job_dir / e.name);

  if (r.pending.empty() && done->written && now.Sub(*done->written) > kExpireAfter) {
    std::error_code ec;
    fs::remove_all(job_dir, ec);
    if (ec) return base::Fail(base::ErrnoError(ec.value(), "remove", job_dir.string()));
    return false;
  }
  // Keeps the next order above every pending one, even if the clock has gone back since.
  for (const Entry& e : r.pending) last_ = std::max(last_, e.order);
  jobs_[job_id] = JobInbox{std::move(r.pending), std::move(done->ids)};
  return true;
}

base::Result<Decision> Inbox::Accept(const protocol::JobCommandFrame& frame, base::Time received_at) {
  const std::string& job_id = frame.job.id;
  const std::string& command_id = frame.command_id;
  if (!ValidJobID(job_id) || command_id.empty()) {
    return base::Failf("inbox: bad command {} for job {}", base::GoQuote(command_id), base::GoQuote(job_id));
  }
  std::lock_guard lock(mu_);
  // Creates an empty record for a job not seen before, for which Classify answers kNew.
  JobInbox& job = jobs_[job_id];
  std::vector<std::string> pending_ids;
  for (const Entry& e : job.pending) pending_ids.push_back(e.frame.command_id);
  if (Decision d = Classify(pending_ids, job.done, command_id); d != Decision::kNew) return d;

  // With last_ at 100, a command received at 90 gets 101 and one received at 250 gets 250. The
  // number is used up even if a later step fails, which leaves only a gap.
  last_ = std::max(last_ + 1, received_at.UnixNano());
  Entry entry{frame, received_at, base::OrderName(last_), last_};
  const std::string job_dir = (fs::path(dir_) / job_id).string();
  if (auto st = base::MkdirAll(job_dir, 0700); !st) return base::Fail(st.error());
  auto bytes = base::ToJSON(entry);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = WriteDurable(job_dir, entry.name, *bytes); !st) return base::Fail(st.error());
  // Added only after the write succeeded, so a command resent after an error is tried again
  // instead of being called a duplicate.
  job.pending.push_back(std::move(entry));
  return Decision::kNew;
}

base::Status Inbox::Done(std::string_view job_id, std::string_view command_id) {
  std::lock_guard lock(mu_);
  auto job = jobs_.find(job_id);
  if (job == jobs_.end()) return base::Ok();
  auto& pending = job->second.pending;
  auto it = std::ranges::find_if(pending, [&](const Entry& e) { return e.frame.command_id == command_id; });
  if (it == pending.end()) return base::Ok();

  const std::string job_dir = (fs::path(dir_) / std::string(job_id)).string();
  // Built as a copy, so a failed write leaves the list in memory as it was.
  std::vector<std::string> done = Remember(job->second.done, command_id, kDoneLimit);
  auto bytes = base::ToJSON(done);
  if (!bytes) return base::Fail(bytes.error());
  // Must come before the entry file is deleted. In the other order, a crash in between would leave
  // no trace of the command, and a resent one would run again.
  if (auto st = WriteDurable(job_dir, kDoneFile, *bytes); !st) return st;
  job->second.done = std::move(done);
  // Copied because the erase below invalidates it.
  const std::string name = it->name;
  pending.erase(it);
  // Counts as done even when the file stays: the next Open deletes it
  // because its id is in done.json.
  if (::unlink((fs::path(job_dir) / name).c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError(errno, "remove", (fs::path(job_dir) / name).string()));
  }
  return base::Ok();
}

std::vector<Entry> Inbox::Pending() const {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) out.insert(out.end(), job.pending.begin(), job.pending.end());
  }
  // The map runs by job id, so only this sort puts commands of different jobs in the order they
  // were accepted.
  std::ranges::sort(out, {}, &Entry::order);
  return out;
}

}  // namespace vorn::inbox
