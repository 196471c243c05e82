/*
 * Saves the state of a git worktree as two object names, the HEAD commit and a tree of the files
 * as they are, and puts that state back later. Take builds the tree in a scratch index, so the
 * worktree's own index and branch stay as they were. Restore goes back to the commit first and
 * then lays the tree's files over it. Load and Save keep the list of checkpoints in the notes
 * folder, and For and Before choose from it by sequence number.
 */
#include "internal/runner/checkpoint/checkpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/gitx/embedded.h"
#include "internal/gitx/gitx.h"
#include "internal/notesfolder/notesfolder.h"

namespace vorn::checkpoint {
namespace {

namespace fs = std::filesystem;

base::Error Failed(const base::Error& cause) { return base::Wrap(cause, "checkpoint"); }

// A name from the deletion list that stays below the worktree: relative, with
// no "." or ".." element. Git never lists anything else; a tree made by hand
// could.
bool SafeRelative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // "a/../b" is refused at its second part, while "..a" passes because only whole parts are
  // compared. With <= a trailing slash yields one last empty part, and start then moves past the
  // end.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Lists what head has and the checkpoint's tree lacks. The reset has just brought those files
// back, and checkout-index only writes files, so they must be deleted here. Without --no-renames a
// moved file could be reported as a rename, and its old name would miss the D filter. With -z
// names arrive unquoted.
base::Status RemoveDeleted(const base::Context& ctx, const std::string& worktree, const Checkpoint& cp) {
  VORN_ASSIGN_OR_RETURN(std::string out, gitx::RunRaw(ctx, worktree,
                                                      {"diff", "--name-only", "--no-renames", "--diff-filter=D", "-z",
                                                       "--end-of-options", cp.head, cp.tree}));
  for (const std::string& name : SplitNames(out)) {
    if (!SafeRelative(name)) return base::Failf("refusing to remove {} outside the worktree", base::GoQuote(name));
    std::error_code ec;
    fs::remove(fs::path(worktree) / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Failf("remove {}: {}", name, ec.message());
    }
  }
  return base::Ok();
}

}  // namespace

// 40 digits for SHA-1 and 64 for SHA-256. Short hashes and names such as HEAD are refused.
bool IsObjectName(std::string_view name) {
  if (name.size() != 40 && name.size() != 64) return false;
  for (char c : name) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// "a\0b\0" gives a and b. A last name without its NUL is kept, and empty names are dropped.
std::vector<std::string> SplitNames(std::string_view nul_separated) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < nul_separated.size()) {
    size_t end = nul_separated.find('\0', start);
    if (end == std::string_view::npos) end = nul_separated.size();
    if (end > start) names.emplace_back(nul_separated.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// fn must pass env to every git command it runs; one without it would work on the worktree's real
// index. The files are removed whether fn succeeds or not, and its status is returned.
base::Status WithScratchIndex(const std::function<base::Status(const std::vector<std::string>& env)>& fn) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vorn-index-XXXXXX").string();
  // mkstemp fills in the X's in place, so pattern holds the real path from here on.
  int fd = mkstemp(pattern.data());
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "create scratch index"));
  close(fd);
  // git wants to create the index itself; the name only had to be fresh.
  unlink(pattern.c_str());
  base::Status st = fn({"GIT_INDEX_FILE=" + pattern});
  unlink(pattern.c_str());
  // git leaves its lock file behind when it is killed in the middle of a write.
  unlink((pattern + ".lock").c_str());
  return st;
}

base::Result<Checkpoint> Take(const base::Context& ctx, const std::string& worktree, int64_t after_seq) {
  Checkpoint cp;
  cp.after_seq = after_seq;
  // Resolved once and used by name below, so a commit made in the meantime cannot mix two states.
  // A repository without commits fails here.
  VORN_ASSIGN_OR_RETURN(cp.head, gitx::Run(ctx, worktree, {"rev-parse", "HEAD"}));
  VORN_ASSIGN_OR_RETURN(gitx::Embedded embedded, gitx::FindEmbedded(ctx, worktree));
  VORN_RETURN_IF_ERROR(WithScratchIndex([&](const std::vector<std::string>& env) -> base::Status {
    // From HEAD's tree, so that the folders add leaves out keep what HEAD has.
    VORN_RETURN_IF_ERROR(gitx::RunEnv(ctx, worktree, env, {"read-tree", "--end-of-options", cp.head}));
    VORN_RETURN_IF_ERROR(gitx::RunEnv(ctx, worktree, env, gitx::AddAllExcept(embedded)));
    VORN_ASSIGN_OR_RETURN(cp.tree, gitx::RunEnv(ctx, worktree, env, {"write-tree"}));
    return base::Ok();
  }));
  return cp;
}

// The order matters: reset and clean bring the files back to head, the deletions follow, and the
// checkout comes last. If a file "a" became a folder "a" in the checkpoint, deleting after the
// checkout would hit that folder. A step that fails ends the call and undoes none of the earlier
// ones.
base::Status Restore(const base::Context& ctx, const std::string& worktree, const Checkpoint& cp) {
  if (cp.head.empty() || cp.tree.empty()) return base::Failf("checkpoint: incomplete");
  // The file is the agent's to write: nothing but a full object name may
  // reach git, so a "tree" of "--output=..." never becomes an option.
  if (!IsObjectName(cp.head)) return base::Failf("checkpoint: head is not a full object name");
  if (!IsObjectName(cp.tree)) return base::Failf("checkpoint: tree is not a full object name");
  // This git's reset refuses --end-of-options; "--" after the commit keeps it
  // from being read as anything but a revision.
  if (auto st = gitx::Run(ctx, worktree, {"reset", "-q", "--hard", cp.head, "--"}); !st)
    return base::Fail(Failed(st.error()));
  // Without -x ignored files survive, and with a single -f so do untracked folders that are git
  // repositories themselves.
  if (auto st = gitx::Run(ctx, worktree, {"clean", "-fdq"}); !st) return base::Fail(Failed(st.error()));
  if (auto st = RemoveDeleted(ctx, worktree, cp); !st) return base::Fail(Failed(st.error()));
  // The real index stays at head, so changes that were uncommitted at the checkpoint show up as
  // uncommitted again.
  base::Status st = WithScratchIndex([&](const std::vector<std::string>& env) -> base::Status {
    VORN_RETURN_IF_ERROR(gitx::RunEnv(ctx, worktree, env, {"read-tree", "--end-of-options", cp.tree}));
    VORN_RETURN_IF_ERROR(gitx::RunEnv(ctx, worktree, env, {"checkout-index", "-a", "-f"}));
    return base::Ok();
  });
  if (!st) return base::Fail(Failed(st.error()));
  return base::Ok();
}

// A missing or blank file counts as no checkpoints yet; any other read or parse failure is
// returned as an error.
base::Result<std::vector<Checkpoint>> Load(const std::string& worktree) {
  auto bytes = notesfolder::Read(worktree, kFile);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::vector<Checkpoint>{};
    return base::Fail(bytes.error());
  }
  if (base::Blank(*bytes)) return std::vector<Checkpoint>{};
  auto value = base::ParseJSON(*bytes);
  if (!value) return base::Fail(value.error());
  if (!value->IsArray() && !value->IsNull()) return base::Failf("checkpoints are not a JSON array");
  return base::FromJSON<std::vector<Checkpoint>>(*bytes);
}

// Serialises before it writes, so a failure there leaves the stored list alone.
base::Status Save(const std::string& worktree, const std::vector<Checkpoint>& list) {
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(list));
  return notesfolder::Write(worktree, kFile, bytes, 0600, 0755);
}

// Takes the first match in list order, so the list must run from oldest to newest for this to be
// the nearest one. With after_seq 3 and 7, seq 5 gives 7 and seq 8 gives nothing.
std::optional<Checkpoint> For(const std::vector<Checkpoint>& list, int64_t seq) {
  for (const Checkpoint& cp : list) {
    if (cp.after_seq >= seq) return cp;
  }
  return std::nullopt;
}

// Strictly below seq, the opposite of the test in For: with 3 and 7, seq 7 keeps only 3. For
// therefore finds nothing for the same seq in the list returned.
std::vector<Checkpoint> Before(const std::vector<Checkpoint>& list, int64_t seq) {
  std::vector<Checkpoint> kept;
  for (const Checkpoint& cp : list) {
    if (cp.after_seq < seq) kept.push_back(cp);
  }
  return kept;
}

}  // namespace vorn::checkpoint
