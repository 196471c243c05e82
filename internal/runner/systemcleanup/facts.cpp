// The inspections and merge checks of Runner, and its hooks with their
// defaults.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/worktree.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/systemcleanup/decide.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/systemcleanup/runner.h"

namespace vorn::systemcleanup {
namespace {

namespace fs = std::filesystem;

// Gathers the facts on which the clean-up decides, and holds the wrappers through which it reaches
// the clock, the probes, git, docker and the shell. A wrapper calls an injected function when one
// is set and the real one otherwise. The inspections return as soon as a fact settles the matter,
// so later fields may still hold their defaults without having been measured. PopulateMergeFacts
// comes after InspectWorktree, since it needs the path and branch, and looks for proof of a merge
// in the pull requests, then the job journal, then git cherry.
constexpr base::Duration kPRListLimit = std::chrono::seconds(8);
// Shared by the real DockerRun and ShellRun. The git calls here set no limit beyond what ctx
// carries.
constexpr base::Duration kProgramLimit = std::chrono::seconds(300);
// Counts files, not folders. Exactly 50,000 files still make a complete list; the next one ends
// the walk and sets truncated.
constexpr size_t kResidueFileLimit = 50'000;
// git cherry compares patch by patch, so a branch further ahead than this is not checked and stays
// unmerged.
constexpr int64_t kMaxCherryCommits = 50;

// lstat, not stat, so that a symbolic link is seen as itself; the inspections rely on this to
// refuse a link instead of judging its target.
base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat", path));
  return st;
}

// Whether worktree, whose ".git" is a folder, is repo's own checkout: the
// same folder, or the one whose ".git" is repo's git folder (a project
// registered below the top of its checkout). Any other worktree with a
// ".git" folder is not one git made.
bool IsCheckoutOf(const base::Context& ctx, const std::string& repo, const std::string& worktree) {
  if (CanonicalPath(worktree) == CanonicalPath(repo)) return true;
  // Git runs in repo, not in worktree, whose .git has not yet been shown to belong to the project.
  // A failed call reads as no, and the folder then has to pass CheckLink.
  auto common = gitx::Run(ctx, repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  return common && CanonicalPath(*common) == CanonicalPath(worktree + "/.git");
}

// A path ending in a slash would give an empty element, hence the Clean at the call.
std::string_view LastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks dir's tree (entries of each folder in name order, links not
// followed), collecting file paths relative to dir.
struct ResidueWalk {
  // The walk writes straight into the caller's facts, so the files listed before a stop remain
  // there beside the field that tells why it stopped.
  ResidueFacts& facts;
  std::string root;

  // False when the walk must end (a .git folder, the limit, an error).
  bool Visit(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // The error_code forms keep an unreadable folder from throwing. An error also ends the loop,
    // so ec must be checked before the entries are used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      facts.inspect_error = base::ErrnoError(ec.value(), "open", dir.string()).Message();
      return false;
    }
    // The system returns entries in no fixed order; sorting keeps the list, and the place where
    // the limit cuts it, the same from run to run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const fs::directory_entry& e : entries) {
      auto st = Lstat(e.path().string());
      if (!st) {
        facts.inspect_error = st.error().Message();
        return false;
      }
      // To lstat a link to a folder is not a folder, so it is listed below as a file and its
      // target is not entered.
      if (S_ISDIR(st->st_mode)) {
        if (e.path().filename() == ".git") {
          facts.is_git_repo = true;
          return false;
        }
        // False is handed up through each level, so a stop deep in the tree ends the whole walk.
        if (!Visit(e.path())) return false;
        continue;
      }
      if (facts.files.size() >= kResidueFileLimit) {
        facts.truncated = true;
        return false;
      }
      const fs::path rel = e.path().lexically_relative(root);
      if (rel.empty()) {
        facts.inspect_error = "cannot make " + e.path().string() + " relative to " + root;
        return false;
      }
      facts.files.push_back(rel.string());
    }
    return true;
  }
};

}  // namespace

// Accepts job_ and then 1 to 80 ASCII letters, digits, hyphens or underscores: job_j1 passes, job_
// alone does not. PopulateMergeFacts joins the name to jobs_dir, so a slash or a dot must not get
// through.
bool IsManagedJobID(std::string_view name) {
  if (!name.starts_with("job_")) return false;
  const std::string_view rest = name.substr(4);
  if (rest.empty() || rest.size() > 80) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// --- Hooks ------------------------------------------------------------------

base::Time Runner::Now() const { return now ? now() : base::Now(); }

base::Time Runner::BirthTime(const std::string& path, const struct stat& st) const {
  return birth_time ? birth_time(path, st) : base::BirthOrModTime(path, st);
}

base::Result<std::vector<std::string>> Runner::ActiveCWDs(const base::Context& ctx) const {
  return active_cwds ? active_cwds(ctx) : CollectActiveCWDs(ctx);
}

int64_t Runner::OpenFiles(const base::Context& ctx, const std::string& dir) const {
  return open_files ? open_files(ctx, dir) : CountOpenFilesInDir(ctx, dir);
}

DiskSnapshot Runner::DiskSnap(const std::string& path) const {
  return disk_snap ? disk_snap(path) : SnapshotDisk(path);
}

DockerSnapshot Runner::DockerSnap(const base::Context& ctx) const {
  return docker_snap ? docker_snap(ctx) : SnapshotDocker(ctx);
}

RunOutput Runner::DockerRun(const base::Context& ctx, const std::vector<std::string>& args) const {
  if (docker_run) return docker_run(ctx, args);
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCombined(ctx, argv, "", kProgramLimit);
}

RunOutput Runner::ShellRun(const base::Context& ctx, const std::string& dir, const std::string& command) const {
  if (shell_run) return shell_run(ctx, dir, command);
  // The command is one string read by the shell, so pipes and several commands work, unlike the
  // docker arguments, which reach the program as a list.
  return RunCombined(ctx, {"sh", "-c", command}, dir, kProgramLimit);
}

base::Result<std::string> Runner::Git(const base::Context& ctx, const std::string& dir, const GitArgs& args) const {
  return git_run ? git_run(ctx, dir, args) : gitx::Run(ctx, dir, args);
}

// Has no hook, unlike its neighbours: a runner with replaced git functions still gets the real
// link check.
base::Status Runner::CheckLink(const base::Context& ctx, const std::string& repo, const std::string& worktree) const {
  return gitx::CheckWorktreeLink(ctx, repo, worktree);
}

// For output that must keep its bytes. A status record may begin with a blank, as in " M a.txt",
// and trimming it would shift the code.
base::Result<std::string> Runner::GitRaw(const base::Context& ctx, const std::string& dir, const GitArgs& args) const {
  return git_run_raw ? git_run_raw(ctx, dir, args) : gitx::RunRaw(ctx, dir, args);
}

// --- Inspections --------------------------------------------------------------

WorktreeFacts Runner::InspectWorktree(const base::Context& ctx, const std::string& repo, const std::string& worktree,
                                      const std::vector<std::string>& cwds, const std::vector<std::string>& patterns,
                                      base::Time start) const {
  WorktreeFacts f{.repo_path = repo, .path = worktree};
  auto st = Lstat(worktree);
  // Not found is the one failure that leaves present false and so lets the entry be called stale.
  // Any other error does not show that the folder is gone.
  if (!st && base::IsNotExist(st.error())) return f;
  f.present = true;
  if (!st) {
    f.inspect_error = st.error().Message();
    return f;
  }
  if (!S_ISDIR(st->st_mode)) {
    f.inspect_error = "worktree path is not a regular directory";
    return f;
  }
  auto dotgit = Lstat(worktree + "/.git");
  if (dotgit && S_ISDIR(dotgit->st_mode) && IsCheckoutOf(ctx, repo, worktree)) {
    f.is_primary_checkout = true;
    return f;
  }
  if (!dotgit) {
    f.inspect_error = "missing .git worktree metadata";
    return f;
  }
  const base::Time born = BirthTime(worktree, *st);
  // A creation time at or after the start leaves the age at zero, so it cannot turn negative when
  // the clock was set back.
  if (start.After(born)) f.age = start.Sub(born);
  const std::string canonical = CanonicalPath(worktree);
  // This count and the two hooks below need no git, so they are filled even when the link check
  // ends the inspection.
  f.active_cwds = CountMatchingCWDs(canonical, cwds);
  if (in_use && in_use(worktree)) f.busy = true;
  if (kept && kept(worktree)) f.kept = true;
  // Before any git or any read of its git files: the worktree's ".git"
  // decides whose config, filters and hooks that git takes, and an agent
  // writes there. A ".git" folder in any worktree but the checkout is
  // refused here too.
  if (auto linked = CheckLink(ctx, repo, worktree); !linked) {
    f.inspect_error = linked.error().Message();
    return f;
  }
  // If this fails the branch stays empty, which reads as a detached HEAD further down, where the
  // head counts as unreachable until a ref is found.
  if (auto branch = Git(ctx, worktree, {"branch", "--show-current"})) f.branch = *branch;
  if (auto gitdir = Git(ctx, worktree, {"rev-parse", "--absolute-git-dir"}); gitdir && !gitdir->empty()) {
    // Git marks a locked worktree by a file named locked in its own git folder, with the reason as
    // its text. The file's presence is the lock, so an empty one counts too.
    if (auto lock = base::ReadFile(*gitdir + "/locked")) {
      f.locked = true;
      f.lock_reason = std::string(base::TrimSpace(*lock));
    }
  }
  // Without --no-optional-locks, status may refresh the index and take its lock in a worktree that
  // someone is using.
  auto status =
      GitRaw(ctx, worktree,
             {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"});
  // Zero counts would make the worktree look clean and fit for removal, so a failed status has to
  // be an error.
  if (!status) {
    f.inspect_error = status.error().Message();
    return f;
  }
  StatusCounts counts = ParseStatusPorcelainZ(*status, patterns);
  f.changed = counts.changed;
  f.untracked = counts.untracked;
  f.unmerged_conflicts = counts.unmerged_conflicts;
  f.unmerged_files = std::move(counts.unmerged_files);
  f.regenerable = counts.regenerable;
  f.protected_ignored = counts.protected_ignored;
  if (auto diff = Git(ctx, worktree, {"--no-optional-locks", "diff", "--name-only", "--diff-filter=U"});
      diff && !diff->empty()) {
    std::vector<std::string> files;
    // Takes one line at a time; the last needs no newline. For "a\nb" the second round finds none,
    // takes b and ends.
    for (std::string_view rest = *diff; !rest.empty();) {
      const size_t nl = rest.find('\n');
      files.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // The larger reading wins, so neither source can lower the number, and count and names are
    // replaced together to stay in step.
    if (static_cast<int64_t>(files.size()) > f.unmerged_conflicts) {
      f.unmerged_conflicts = static_cast<int64_t>(files.size());
      f.unmerged_files = std::move(files);
    }
  }
  if (f.branch.empty()) {
    // A detached HEAD: its commits survive the worktree only when a branch
    // or a remote-tracking ref holds them.
    f.unreachable_head = true;
    // The flag is cleared by proof alone: if either git call fails or finds no ref, it stays true.
    if (auto head = Git(ctx, worktree, {"rev-parse", "HEAD"}); head && !head->empty()) {
      auto holders = Git(
          ctx, worktree,
          {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", *head, "refs/heads/", "refs/remotes/"});
      if (holders && !holders->empty()) f.unreachable_head = false;
    }
  }
  // The costly probe is kept for a locked worktree with no other sign of use. For the rest
  // open_files stays zero, which does not mean that no file is open.
  if (f.locked && f.active_cwds == 0 && !f.busy) f.open_files = OpenFiles(ctx, canonical);
  return f;
}

ResidueFacts Runner::InspectResidueDir(const base::Context& ctx, const std::string& dir,
                                       const std::set<std::string>& registered, const std::vector<std::string>& cwds,
                                       base::Time start) const {
  ResidueFacts f{.path = dir};
  auto st = Lstat(dir);
  if (!st && base::IsNotExist(st.error())) return f;
  f.present = true;
  if (!st) {
    f.inspect_error = st.error().Message();
    return f;
  }
  if (S_ISLNK(st->st_mode)) {
    f.is_symlink = true;
    return f;
  }
  if (!S_ISDIR(st->st_mode)) {
    f.inspect_error = "not a directory";
    return f;
  }
  const base::Time born = BirthTime(dir, *st);
  if (start.After(born)) f.age = start.Sub(born);
  const std::string canonical = CanonicalPath(dir);
  // Looks dir up in its canonical and its cleaned form, then tests whether a registered path lies
  // below it: removing a folder that merely holds a worktree would remove the worktree too.
  bool holds_registered = registered.contains(canonical) || registered.contains(paths::Clean(dir));
  for (auto it = registered.begin(); !holds_registered && it != registered.end(); ++it) {
    holds_registered = PathContainsCWD(canonical, *it);
  }
  if (holds_registered) {
    f.registered = true;
    return f;
  }
  if (Lstat(dir + "/.git")) {
    f.is_git_repo = true;
    return f;
  }
  // Inside another checkout git answers with the top of that checkout, so only an answer equal to
  // dir itself makes it a repository.
  if (auto top = Git(ctx, dir, {"rev-parse", "--show-toplevel"}); top && CanonicalPath(*top) == canonical) {
    f.is_git_repo = true;
    return f;
  }
  f.active_cwds = CountMatchingCWDs(canonical, cwds);
  // From here the steps grow dearer: given list, open-file probe, tree walk. An early return
  // leaves files empty without a walk, so the counts must be looked at before an empty list is
  // taken for an empty folder.
  if (f.active_cwds > 0) return f;
  f.open_files = OpenFiles(ctx, canonical);
  if (f.open_files > 0) return f;
  ResidueWalk walk{f, dir};
  walk.Visit(dir);
  return f;
}

// --- Merge checks -------------------------------------------------------------

std::optional<PRTable> Runner::FetchRepoPRStates(const base::Context& ctx, const std::string& repo) const {
  if (pr_states) return pr_states(ctx, repo);
  // A timeout, a missing gh or a failing exit gives no table, and the merge check goes on with the
  // journal and git cherry.
  auto [limited, cancel] = base::WithTimeout(ctx, kPRListLimit);
  base::ProcessSpec spec{.argv = {"gh", "pr", "list", "--state", "all", "--limit", "200", "--json",
                                  "headRefName,headRefOid,state,baseRefName,url"},
                         .dir = repo};
  auto res = base::RunProcess(limited, spec);
  cancel();
  if (!res || !res->Success()) return std::nullopt;
  return ParseGitHubPRList(res->stdout_data);
}

// Prefers the default branch origin names, then the first of four usual names that git can
// resolve, remote before local. An empty result turns off the git cherry check but not the
// journal.
std::string Runner::ResolveBaseRef(const base::Context& ctx, const std::string& repo) const {
  if (auto head = Git(ctx, repo, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
      head && !head->empty()) {
    return *head;
  }
  for (const char* name : {"origin/main", "origin/master", "main", "master"}) {
    if (Git(ctx, repo, {"rev-parse", "--verify", "--quiet", name})) return name;
  }
  return "";
}

// Sets at most one of has_open_pr and merged_no_followup, and stops at the first conclusive
// source. InspectWorktree fills the branch only after the link check, so for a refused worktree
// this returns before it runs git there.
void Runner::PopulateMergeFacts(const base::Context& ctx, WorktreeFacts& f, const std::string& base_ref,
                                const std::optional<PRTable>& prs) const {
  if (f.branch.empty()) return;
  auto head = Git(ctx, f.path, {"rev-parse", "HEAD"});
  if (!head || head->empty()) return;
  const std::string& h = *head;
  auto merged_via = [&](std::string_view source) {
    f.merged_no_followup = true;
    f.merge_source = std::string(source);
  };
  if (prs) {
    if (auto it = prs->find(f.branch); it != prs->end()) {
      const BranchPRState& entry = it->second;
      if (entry.has_open_pr) {
        f.has_open_pr = true;
        return;
      }
      if (entry.has_merged_pr) {
        std::string base = base_ref;
        // The request may have gone into another branch than the default: with origin/main as base
        // and dev as merged_base, the test below uses origin/dev. A local base such as main is
        // kept.
        if (!entry.merged_base.empty() && base.starts_with("origin/")) base = "origin/" + entry.merged_base;
        // A merged request alone proves little, since commits may have followed it. The head must
        // be the merged commit or already lie in the base, which --is-ancestor answers by its exit
        // status.
        if (h == entry.merged_head_oid ||
            (!base.empty() && Git(ctx, f.path, {"merge-base", "--is-ancestor", h, base}))) {
          merged_via(kMergeGitHubPR);
          return;
        }
      }
    }
  }
  const std::string name(LastPathElement(paths::Clean(f.path)));
  if (!jobs_dir.empty() && IsManagedJobID(name)) {
    if (auto text = base::ReadFile(paths::Join(paths::Join(jobs_dir, name), "events.jsonl"))) {
      const JournalMerge journal = ParseVornJournalMerge(*text, f.branch);
      if (journal.open) {
        f.has_open_pr = true;
        return;
      }
      // A journal without a recorded head is taken at its word; a recorded head must equal the
      // present one.
      if (journal.merged && (journal.head.empty() || journal.head == h)) {
        merged_via(kMergeJournal);
        return;
      }
    }
  }
  if (base_ref.empty()) return;
  auto ahead = Git(ctx, f.path, {"rev-list", "--count", base_ref + "..HEAD"});
  if (!ahead) return;
  const std::string_view count_text = base::TrimSpace(*ahead);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // The text must be a whole number from 1 to 50. Zero commits ahead is not read as merged, since
  // a new branch without work looks the same.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count < 1 || count > kMaxCherryCommits) {
    return;
  }
  // Catches commits that reached the base under another id, by rebase or cherry-pick, because git
  // cherry compares patches.
  if (auto cherry = Git(ctx, f.path, {"cherry", base_ref, "HEAD"}); cherry && AllCommitsCherryMerged(*cherry)) {
    merged_via(kMergeGitCherry);
  }
}

}  // namespace vorn::systemcleanup
