#include "internal/runner/workspace/records.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/gitx/repofiles.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

base::Error InvalidID() { return base::Error("invalid worktree id"); }

// ".state-" and random characters: never a job id, never ".json".
std::string TempName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out = ".state-";
  for (int i = 0; i < 12; i++) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

// The names directly in dir; none when dir does not exist.
base::Result<std::vector<std::string>> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::ErrnoError(ec.value(), "open", dir));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "readdir", dir));
  return out;
}

}  // namespace

std::string GitWorktrees::FolderOf(const std::string& job_id) const { return (fs::path(root) / job_id).string(); }

std::string GitWorktrees::StateDir() const { return (fs::path(root) / kStateDir).string(); }

base::Status GitWorktrees::MarkRoot() const {
  if (auto st = base::MkdirAll(root, 0755); !st) return st;
  return base::MkdirAll(StateDir(), 0700);
}

bool IsJobFolder(const std::string& dir) {
  const fs::path path(dir);
  if (!ValidJobID(path.filename().string())) return false;
  struct stat st {};
  if (::stat((path.parent_path() / kStateDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return gitx::LinksBack(dir);
}

base::Status GitWorktrees::WriteState(const std::string& name, const std::string& bytes) const {
  if (auto st = base::MkdirAll(StateDir(), 0700); !st) return st;
  base::AtomicOptions options;
  options.mode = 0600;
  options.temp_name = TempName();
  return base::WriteFileAtomic(fs::path(StateDir()) / name, bytes, options);
}

base::Result<FolderRecord> GitWorktrees::Record(const std::string& job_id) const {
  if (!ValidJobID(job_id)) return base::Fail(InvalidID());
  auto bytes = base::ReadFile(fs::path(StateDir()) / (job_id + ".json"));
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return FolderRecord{};
    return base::Fail(bytes.error());
  }
  return base::FromJSON<FolderRecord>(*bytes);
}

base::Status GitWorktrees::SaveRecord(const std::string& job_id, const FolderRecord& record) const {
  if (!ValidJobID(job_id)) return base::Fail(InvalidID());
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(record));
  return WriteState(job_id + ".json", bytes);
}

base::Result<LifecyclePolicy> GitWorktrees::Policy() const {
  LifecyclePolicy policy;
  auto bytes = base::ReadFile(fs::path(StateDir()) / kPolicyFile);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return policy;
    return base::Fail(bytes.error());
  }
  if (auto st = base::FromJSONInto(*bytes, policy); !st) return base::Fail(st.error());
  if (policy.retention_hours < 1 || policy.retention_hours > kMaxRetentionHours) {
    return base::Failf("invalid stored retention policy");
  }
  return policy;
}

base::Status GitWorktrees::SetPolicy(int64_t retention_hours, bool auto_cleanup) const {
  if (retention_hours < 1 || retention_hours > kMaxRetentionHours) {
    return base::Failf("retention must be 1 to 8760 hours");
  }
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(LifecyclePolicy{retention_hours, auto_cleanup}));
  return WriteState(std::string(kPolicyFile), bytes);
}

base::Result<std::vector<std::string>> GitWorktrees::ManagedIDs() const {
  std::set<std::string> ids;
  auto folders = Names(root);
  if (!folders) return base::Fail(folders.error());
  for (const auto& name : *folders) {
    if (ValidJobID(name)) ids.insert(name);
  }
  auto state = Names(StateDir());
  if (!state) return base::Fail(state.error());
  for (const auto& name : *state) {
    fs::path p(name);
    if (p.extension() != ".json") continue;
    std::string id = p.stem().string();
    if (ValidJobID(id)) ids.insert(id);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace vorn::workspace
