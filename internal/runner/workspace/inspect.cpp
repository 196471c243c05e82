// Folder inspection: what a job folder holds that git has no other copy of,
// for the machine page and before every removal. Never changes anything.
#include <openssl/sha.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/workspace/branches.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxListedFiles = 20;
constexpr size_t kMaxListedPath = 512;
constexpr int64_t kSizeBudget = 20000;

// The fingerprint of what the owner reviewed: the facts that decide whether
// removing the folder loses anything. busy, present, the file list, the size
// and the times are left out, so a refresh alone never invalidates a review.
std::string Revision(const protocol::WorktreeInfo& info) {
  base::JsonWriter w;
  w.BeginArray();
  w.String(info.id);
  w.String(info.head);
  w.String(info.branch);
  w.Bool(info.kept);
  w.Int(info.changed);
  w.Int(info.untracked);
  w.Int(info.ignored);
  w.Bool(info.backed_up);
  w.String(info.error);
  w.EndArray();
  // Only strings, integers and booleans: the writer cannot fail here.
  const std::string bytes = w.Take().value_or(std::string());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

// Counts git's status entries (notes excluded) into info.
void CountStatus(std::string_view status, protocol::WorktreeInfo& info) {
  auto entries = base::SplitNul(status);
  for (size_t i = 0; i < entries.size(); i++) {
    std::string_view entry = entries[i];
    if (entry.size() <= 2) continue;
    std::string_view xy = entry.substr(0, 2);
    std::string_view path = entry.size() > 3 ? entry.substr(3) : std::string_view();
    // A rename or copy is followed by an entry with the path before the move.
    if (xy[0] == 'R' || xy[0] == 'C' || xy[1] == 'R' || xy[1] == 'C') i++;
    if (path == kNotesDir || path.starts_with(std::string(kNotesDir) + "/")) continue;
    if (xy == "!!") {
      (Regenerable(path) ? info.regenerable : info.ignored)++;
      continue;
    }
    (xy == "??" ? info.untracked : info.changed)++;
    if (info.files.size() < kMaxListedFiles && path.size() <= kMaxListedPath) {
      info.files.push_back({std::string(path), std::string(base::TrimSpace(xy))});
    }
  }
}

// The total size of the folder's files, links not followed; nothing when the
// walk meets an unreadable entry, runs past its budget or ctx ends.
std::optional<int64_t> FolderSize(const base::Context& ctx, const std::string& folder) {
  std::error_code ec;
  int64_t visited = 1;  // the folder itself
  int64_t total = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || ctx.IsDone()) return std::nullopt;
    if (++visited > kSizeBudget) return std::nullopt;  // folder size exceeds scan budget
    auto st = Lstat(it->path().string());
    if (!st) return std::nullopt;
    if (!S_ISDIR(st->st_mode)) total += st->st_size;
  }
  if (ec) return std::nullopt;
  return total;
}

}  // namespace

protocol::WorktreeInfo GitWorktrees::Inspect(const base::Context& ctx, const std::string& repo,
                                             const std::string& job_id) const {
  protocol::WorktreeInfo info;
  info.id = job_id;
  info.inspected_at = base::Now().UTC();
  [&] {
    auto record = Record(job_id);
    if (!record) {
      info.error = record.error().Message();
      return;
    }
    info.repo = record->repo;
    info.kept = record->kept;
    info.continued_to = record->continued_to;
    const std::string folder = FolderOf(job_id);
    info.path = folder;

    auto st = Lstat(folder);
    if (!st) {
      if (!base::IsNotExist(st.error())) {
        info.error = st.error().Message();
        return;
      }
      info.branch = record->branch;
      info.head = record->head;
      info.recoverable = record->removed && record->continued_to.empty() && IsJobBranch(job_id, record->branch) &&
                         !record->head.empty();
      return;
    }
    info.present = true;
    if (!IsRealDir(*st)) {
      info.error = "managed folder is not a real directory";
      return;
    }
    if (auto checked = CheckWorktree(ctx, repo, folder); !checked) {
      info.error = checked.error().Message();
      return;
    }
    auto notes = Lstat((fs::path(folder) / kNotesDir).string());
    if (!notes && !base::IsNotExist(notes.error())) {
      info.error = notes.error().Message();
      return;
    }
    if (notes && !IsRealDir(*notes)) {
      info.error = "notes are not a real directory; review them locally";
      return;
    }
    auto head = gitx::Run(ctx, folder, {"rev-parse", "HEAD"});
    if (!head) {
      info.error = head.error().Message();
      return;
    }
    info.head = *head;
    auto branch = gitx::Run(ctx, folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!branch) {
      info.error = "detached HEAD needs local review";
      return;
    }
    info.branch = *branch;
    if (!IsJobBranch(job_id, info.branch)) {
      info.error = "folder is on a branch not managed by this chat";
      return;
    }
    auto status = gitx::RunRaw(ctx, folder,
                               {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all",
                                "--ignored=matching", "--", ".", ":(exclude).vorn"});
    if (!status) {
      info.error = status.error().Message();
      return;
    }
    CountStatus(*status, info);
    auto remotes =
        gitx::Run(ctx, folder, {"for-each-ref", "--format=%(refname)", "--contains=" + info.head, "refs/remotes/"});
    if (remotes) {
      info.backed_up = !remotes->empty();
    } else {
      info.error = remotes.error().Message();
    }
    info.size_bytes = FolderSize(ctx, folder);
  }();
  info.revision = Revision(info);
  info.blockers = CleanupBlockers(info);
  return info;
}

}  // namespace vorn::workspace
