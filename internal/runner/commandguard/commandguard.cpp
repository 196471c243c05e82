/*
 * Judges signed commands against a memory kept for each job, and holds those memories in RAM and
 * on disk. Decide, Remember and AnyWithin are plain functions over a Memory; Guard adds the lock,
 * the map from job id to Memory and the files. Open loads the folder once, after which Check reads
 * only the map. Check records nothing: a command counts as seen only after Guard::Remember has
 * stored it.
 */
#include "internal/runner/commandguard/commandguard.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/quote.h"

namespace vorn::commandguard {
namespace {

namespace fs = std::filesystem;

int64_t UnixMilli(base::Time t) { return t.UnixNano() / 1'000'000; }

// The id becomes a file name, so it is limited to "job_" and 1 to 64 lowercase letters or digits,
// which rules out dots and path separators. "job_a" passes, "job_" and "job_ABC" do not.
bool ValidJobID(std::string_view id) {
  if (!id.starts_with("job_") || id.size() < 5 || id.size() > 4 + 64) return false;
  for (char c : id.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

constexpr std::string_view kSuffix = ".json";

// The job id of a guard file name; "" for any other name.
std::string_view JobOfFile(std::string_view name) {
  if (!name.ends_with(kSuffix)) return {};
  // The result is a view into name, so the caller's string must outlive it.
  std::string_view job = name.substr(0, name.size() - kSuffix.size());
  return ValidJobID(job) ? job : std::string_view();
}

int64_t RetentionStart(base::Time now) {
  return UnixMilli(now) - std::chrono::duration_cast<std::chrono::milliseconds>(kRetention).count();
}

}  // namespace

std::string_view String(Verdict v) {
  switch (v) {
    case Verdict::kFresh: return "fresh";
    case Verdict::kSeen: return "seen";
    case Verdict::kExpired: return "expired";
    case Verdict::kOldPolicy: return "old-policy";
  }
  return "unknown";
}

base::Duration WindowOf(std::string_view kind) { return kind == "message" ? kMessageWindow : kCommandWindow; }

Verdict Decide(const Memory& memory, base::Time now, const Command& command) {
  if (memory.seen.contains(command.id)) return Verdict::kSeen;
  // Negative for an issue time in the future. Both bounds are inclusive: a "merge" aged exactly
  // 12.5 hours passes, as does one issued exactly 12 hours ahead.
  const base::Duration age = now.Sub(command.issued_at);
  if (age > WindowOf(command.kind) || age < -kFutureSkew) return Verdict::kExpired;
  if (command.policy_version < memory.policy) return Verdict::kOldPolicy;
  return Verdict::kFresh;
}

Memory Remember(const Memory& memory, base::Time now, const Command& command) {
  Memory out;
  const int64_t keep_from = RetentionStart(now);
  for (const auto& [id, issued] : memory.seen) {
    if (issued >= keep_from) out.seen.emplace(id, issued);
  }
  // Added after the pruning, so the new id is kept whatever its age; an id already present takes
  // the new issue time.
  out.seen[command.id] = UnixMilli(command.issued_at);
  out.policy = std::max(memory.policy, command.policy_version);
  return out;
}

bool AnyWithin(const Memory& memory, base::Time now) {
  const int64_t from = RetentionStart(now);
  for (const auto& [id, issued] : memory.seen) {
    if (issued >= from) return true;
  }
  return false;
}

base::Result<std::unique_ptr<Guard>> Guard::Open(const std::string& dir, base::Time now) {
  std::unique_ptr<Guard> guard(new Guard(dir));
  if (dir.empty()) return guard;
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "list", dir));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::string_view job = JobOfFile(name);
    // Skips names that are not guard files, and folders that merely carry such a name.
    if (job.empty() || entry.is_directory(ec)) continue;
    auto bytes = base::ReadFile(entry.path());
    if (!bytes) return base::Fail(bytes.error());
    auto memory = base::FromJSON<Memory>(*bytes);
    if (!memory) {
      return base::Failf("command guard: {} is unreadable; remove it to accept this job's commands again",
                         entry.path().string());
    }
    struct stat st {};
    // Deletion needs both signs of quiet: no id issued within the retention time and no write
    // within it. If stat fails, stale is false and the file is kept.
    const bool stale = ::stat(entry.path().c_str(), &st) == 0 && base::ModTime(st).Before(now.Add(-kRetention));
    if (!AnyWithin(*memory, now) && stale) {
      fs::remove(entry.path(), ec);
      continue;
    }
    guard->jobs_.emplace(std::string(job), std::move(*memory));
  }
  return guard;
}

Verdict Guard::Check(std::string_view job_id, const Command& command, base::Time now) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  // An unknown job is judged against an empty memory, without adding an entry to the map.
  return Decide(it == jobs_.end() ? Memory{} : it->second, now, command);
}

base::Status Guard::Remember(std::string_view job_id, const Command& command, base::Time now) {
  if (!ValidJobID(job_id) || command.id.empty()) {
    return base::Failf("command guard: bad command {} for job {}", base::GoQuote(command.id), base::GoQuote(job_id));
  }
  // Held across the file write as well, so two calls for one job cannot both build on the same old
  // memory and lose one of the ids.
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  // The namespace is spelled out because the member function of the same name hides the free one.
  Memory next = commandguard::Remember(it == jobs_.end() ? Memory{} : it->second, now, command);
  if (!dir_.empty()) {
    const fs::path file = fs::path(dir_) / (std::string(job_id) + std::string(kSuffix));
    VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(next));
    auto st = base::WriteFileAtomic(file, bytes, {.mode = 0600, .random_temp = true});
    if (!st) return st;
  }
  // Reached only once the write has succeeded or no folder is in use, so RAM never holds a command
  // that the disk lacks.
  jobs_.insert_or_assign(std::string(job_id), std::move(next));
  return base::Ok();
}

}  // namespace vorn::commandguard
