// One clean-up run: measure, decide, apply, verify.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/plugins/policy.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/systemcleanup/decide.h"
#include "internal/runner/systemcleanup/pressure.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/systemcleanup/runner.h"
#include "internal/runner/workspace/notes.h"
#include "internal/runner/workspace/records.h"

namespace vorn::systemcleanup {
namespace {

namespace fs = std::filesystem;

// Carries out one clean-up run for a list of targets and returns its report. Runner::Run builds a
// RunState, whose Go takes the steps in a fixed order while they share the report, the working
// folders read at the start and the sets of worktrees already met. Merged worktrees are removed at
// once. Unmerged ones wait in a queue until build caches, images and leftover folders have been
// dealt with, and are then decided under policies fitted to the disk pressure at that point.
// Leftover folders must come after the merged removals, because the worktree list is read again
// there.
constexpr std::string_view kPolicyBlocked = "blocked by plugin policy (allow_commands=false)";

// An unmerged worktree decided after the first Docker pass, with the
// position of its target.
struct PendingUnmerged {
  // An index, not a pointer: the facts are gathered while walking adapted_, but the policy is
  // later read from readapted_ at the same position.
  size_t target = 0;
  WorktreeFacts facts;
};

// No targets gives false, so an empty run is not reported as a dry one. One live target among dry
// ones makes the whole run live.
bool AllDryRun(const std::vector<RepoTarget>& targets) {
  if (targets.empty()) return false;
  for (const RepoTarget& t : targets) {
    if (!t.policy.dry_run) return false;
  }
  return true;
}

bool AnyDocker(const std::vector<RepoTarget>& targets) {
  for (const RepoTarget& t : targets) {
    if (!t.policy.docker.empty()) return true;
  }
  return false;
}

// Tells whether the working folders of other processes matter to this run; Go gives up without
// them only when this is true.
bool AnyWorktreesOrResidue(const std::vector<RepoTarget>& targets) {
  for (const RepoTarget& t : targets) {
    if (t.policy.auxiliary_worktrees || t.policy.clean_merged || t.policy.generated_residue) return true;
  }
  return false;
}

// Appends what is not there yet and keeps first-seen order: {a, b} with {b, c} added becomes {a,
// b, c}. CollectDockerTargets uses it for Docker target names too.
void MergePatterns(std::vector<std::string>& existing, const std::vector<std::string>& added) {
  for (const std::string& p : added) {
    if (std::find(existing.begin(), existing.end(), p) == existing.end()) existing.push_back(p);
  }
}

base::Duration CutoffOf(const Policy& p) { return p.cutoff <= base::Duration::zero() ? kDefaultCutoff : p.cutoff; }

// One cutoff serves every container folder, the shortest among the targets that clean leftovers.
// Cutoffs of 48 hours and 0 give 24 hours, as 0 is first replaced by the default. The zero
// returned when no such target exists decides nothing, because containers_ is then empty.
base::Duration MinResidueCutoff(const std::vector<RepoTarget>& targets) {
  std::optional<base::Duration> min;
  for (const RepoTarget& t : targets) {
    if (!t.policy.generated_residue) continue;
    const base::Duration c = CutoffOf(t.policy);
    if (!min || c < *min) min = c;
  }
  return min.value_or(base::Duration::zero());
}

std::vector<std::string> CollectDockerTargets(const std::vector<RepoTarget>& targets) {
  std::vector<std::string> out;
  for (const RepoTarget& t : targets) MergePatterns(out, t.policy.docker);
  return out;
}

// Looks at the last path element only and ignores case: "/r/.Worktrees" is a container,
// "/r/worktrees/job" is not.
bool IsWorktreeContainerDir(std::string_view path) {
  const std::string clean = paths::Clean(path);
  std::string last = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return last == "worktrees" || last == ".worktrees";
}

// Whether dir lies in one of the linked worktrees of a listing (all but
// the first, the checkout). A worktree is its agent's to write: a folder
// in it is never a leftover, and git run there would find the worktree's
// own ".git" above it.
bool InLinkedWorktree(const std::vector<std::string>& listed, const std::string& dir) {
  // Both sides are resolved before they are compared, so a worktree reached through a link is
  // still recognised.
  const std::string canonical = CanonicalPath(dir);
  for (size_t i = 1; i < listed.size(); ++i) {
    if (PathContainsCWD(CanonicalPath(listed[i]), canonical)) return true;
  }
  return false;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string Parent(const std::string& path) {
  const std::string clean = paths::Clean(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string LastElement(const std::string& path) {
  const std::string clean = paths::Clean(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Picks the path whose file system is measured: the configured one, else the first target with a
// repository, else HOME, else the current folder. Go keeps the answer, so that the snapshots
// before and after describe the same disk.
std::string DiskProbe(const Runner& r, const std::vector<RepoTarget>& targets) {
  if (!r.disk_path.empty()) return r.disk_path;
  for (const RepoTarget& t : targets) {
    if (!t.repo_path.empty()) return t.repo_path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return ".";
}

// The calendar day in UTC. Go calls it once with the start time, so all stashes of a run carry the
// same day even when it passes midnight.
std::string StashDate(base::Time t) {
  const auto days = std::chrono::floor<std::chrono::days>(t.UTC().ToSys());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Removes dir's files as the walk meets them, then its folders deepest
// first, dir itself last.
base::Status DeleteTree(const std::string& dir) {
  // Filled parent before child, for example dir, dir/a, dir/a/b. Walking it backwards therefore
  // empties every folder of its subfolders before its own rmdir.
  std::vector<fs::path> folders;
  std::function<base::Status(const fs::path&)> walk = [&](const fs::path& p) -> base::Status {
    folders.push_back(p);
    std::error_code ec;
    std::vector<fs::path> entries;
    // The whole listing is read before anything in it is unlinked, so deletions cannot disturb an
    // iteration in progress.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return base::Fail(base::ErrnoError(ec.value(), "open", p.string()));
    std::sort(entries.begin(), entries.end());
    for (const fs::path& e : entries) {
      struct stat st {};
      // lstat does not follow links: a link to a folder is unlinked as an entry, and the folder it
      // points to is neither entered nor emptied.
      if (::lstat(e.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "lstat", e.string()));
      if (S_ISDIR(st.st_mode)) {
        VORN_RETURN_IF_ERROR(walk(e));
      } else if (::unlink(e.c_str()) != 0) {
        return base::Fail(base::ErrnoError(errno, "remove", e.string()));
      }
    }
    return base::Ok();
  };
  // A failure in the walk returns before any folder is removed. Files unlinked up to then stay
  // deleted, so a failed call can leave a partly emptied tree.
  VORN_RETURN_IF_ERROR(walk(dir));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A folder that has vanished meanwhile counts as removed. Any other failure, such as a file
    // created since the walk, stops the deletion.
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::ErrnoError(errno, "remove", it->string()));
  }
  return base::Ok();
}

base::Status DeleteVerifiedResidue(const std::string& path, const ResidueAction& action) {
  // A marker folder should hold nothing but its marker, so it is not deleted recursively. If
  // something else has appeared in it since the inspection, rmdir fails and that content survives.
  if (action == ResidueAction::kRemoveCodexMarker) {
    const std::string marker = path + "/" + std::string(kCodexMarker);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError(errno, "remove", marker));
    }
    if (::rmdir(path.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "remove", path));
    return base::Ok();
  }
  return DeleteTree(path);
}

// The plugin policy's verdict on a command line; empty when it may run.
std::string Blocked(const protocol::PluginPolicy& policy, const std::string& command) {
  // With commands disallowed the deny list is not consulted at all. An absent deny list counts as
  // an empty one.
  if (!policy.allow_commands) return std::string(kPolicyBlocked);
  const std::vector<std::string> deny = policy.deny_commands.value_or(std::vector<std::string>{});
  const std::string pattern = plugins::DeniedBy(command, deny);
  if (!pattern.empty()) return fmt::format("blocked by stoplist ({})", base::GoQuote(pattern));
  return "";
}

// What the run freed: the sizes of the folders it removed, measured just
// before, and what Docker's prunes report.
int64_t Reclaimed(const Report& report) {
  // Folders whose removal failed add nothing, and neither does a prune that ended in an error,
  // even if it printed a total.
  int64_t total = 0;
  for (const WorktreeOutcome& w : report.worktrees) total += w.removed ? w.bytes : 0;
  for (const ResidueOutcome& r : report.residue) total += r.removed ? r.bytes : 0;
  for (const DockerPruneOutcome& d : report.docker_prunes)
    total += d.error.empty() ? DockerReclaimedBytes(d.output) : 0;
  return total;
}

// The state of one run, shared by its steps.
class RunState {
 public:
  // Keeps references to all three arguments, so they must outlive the object.
  RunState(const Runner& r, const base::Context& ctx, const std::vector<RepoTarget>& targets)
      : r_(r), ctx_(ctx), given_(targets) {}

  // Meant to be called once per object: the report is moved out at the end, and the queue and sets
  // are not reset.
  RunResult Go();

 private:
  void Worktrees();
  void PruneRegistrations();
  void Residue();
  void DockerPass(const std::vector<RepoTarget>& targets, bool volumes);
  void DecidePending();
  void Commands();
  std::vector<WorktreeFacts> RemainingOld(base::Time now);
  std::optional<std::vector<std::string>> ListWorktrees(const std::string& repo);
  WorktreeOutcome Apply(const WorktreeDecision& decision, bool dry_run, const WorktreeFacts& facts);
  bool Managed(const std::string& worktree) const;
  base::Result<std::function<void()>> PreserveNotes(const std::string& worktree) const;
  void MarkRemoved(const WorktreeFacts& facts) const;

  const Runner& r_;
  const base::Context& ctx_;
  const std::vector<RepoTarget>& given_;
  // The given targets fitted to the pressure at the start; used up to the first Docker pass.
  std::vector<RepoTarget> adapted_;
  // The given targets fitted again after the first Docker pass; used for the queued worktrees, the
  // volumes, the commands and the final check.
  std::vector<RepoTarget> readapted_;
  Report report_;
  Watermarks marks_;
  base::Time start_;
  std::string stash_date_;
  std::string disk_path_;
  protocol::PluginPolicy policy_;
  // Read once at the start and reused by each inspection, the final one included.
  std::vector<std::string> cwds_;
  // Each registered worktree under two spellings, link-resolved and merely cleaned.
  std::set<std::string> registered_;
  // Canonical paths of worktrees already taken up, so that one listed by two targets is handled
  // only for the first.
  std::set<std::string> inspected_;
  // Container folder to the extra regenerable names accepted in it, merged from all targets that
  // named the folder.
  std::map<std::string, std::vector<std::string>> containers_;
  std::vector<PendingUnmerged> pending_;
};

RunResult RunState::Go() {
  // Ages in the worktree and leftover steps are measured against this one instant, however long
  // the run takes.
  start_ = r_.Now();
  report_.started_at = start_;
  report_.dry_run = AllDryRun(given_);
  disk_path_ = DiskProbe(r_, given_);
  report_.disk_before = r_.DiskSnap(disk_path_);
  marks_ = CombinedWatermarks(given_);
  const PressureTier tier = ClassifyDiskPressure(report_.disk_before, marks_);
  adapted_ = AdaptTargets(given_, tier);
  report_.tier_before = report_.tier_after = tier;
  if (AnyDocker(adapted_)) report_.docker_before = r_.DockerSnap(ctx_);
  auto cwds = r_.ActiveCWDs(ctx_);
  // Without the working folders a worktree in use could not be told from an idle one, so the run
  // stops before changing anything. Runs limited to Docker and commands go on with an empty list.
  if (!cwds && AnyWorktreesOrResidue(adapted_)) return {std::move(report_), base::Fail(cwds.error())};
  if (cwds) cwds_ = std::move(*cwds);
  stash_date_ = StashDate(start_);

  Worktrees();
  PruneRegistrations();
  Residue();
  // Must be set before the first Docker pass, since Blocked reads it for prunes as well as for the
  // targets' own commands.
  policy_ = plugins::PolicyOrDefault(r_.plugin_policy);
  DockerPass(adapted_, false);

  PressureTier current = tier;
  // The disk is measured again only when the answer could relax the policies: a live run in
  // adaptive mode that started under pressure. Otherwise the first tier stands.
  if (!report_.dry_run && marks_.enabled && tier != PressureTier::kNormal) {
    current = ClassifyDiskPressure(r_.DiskSnap(disk_path_), marks_);
  }
  // Starts from the given targets, not from adapted_, so that the adjustments of the first tier do
  // not pile up. DecidePending relies on the result keeping the order and number of the targets.
  readapted_ = AdaptTargets(given_, current);
  DecidePending();
  DockerPass(readapted_, true);
  Commands();
  // Takes the current time instead of start_, so ages include the duration of the run.
  report_.remaining_old = RemainingOld(r_.Now());
  report_.disk_after = r_.DiskSnap(disk_path_);
  report_.tier_after = ClassifyDiskPressure(report_.disk_after, marks_);
  if (!report_.dry_run) report_.reclaimed_bytes = Reclaimed(report_);
  if (AnyDocker(adapted_)) report_.docker_after = r_.DockerSnap(ctx_);
  report_.finished_at = r_.Now();
  return {std::move(report_), base::Ok()};
}

std::optional<std::vector<std::string>> RunState::ListWorktrees(const std::string& repo) {
  // When git cannot list the repository the result is absent, and callers pass over that
  // repository instead of failing the run.
  auto out = r_.Git(ctx_, repo, {"worktree", "list", "--porcelain"});
  if (!out) return std::nullopt;
  return ParsePorcelainWorktrees(*out);
}

void RunState::Worktrees() {
  for (size_t i = 0; i < adapted_.size(); ++i) {
    const RepoTarget& t = adapted_[i];
    const Policy& p = t.policy;
    if (t.repo_path.empty()) continue;
    auto listed = ListWorktrees(t.repo_path);
    if (!listed) continue;
    for (const std::string& w : *listed) {
      // Collected for every listed repository, whichever parts of its policy are switched on.
      registered_.insert(CanonicalPath(w));
      registered_.insert(paths::Clean(w));
      if (!p.generated_residue) continue;
      const std::string parent = Parent(w);
      // Looks one and two levels up. For "/r/.worktrees/job" the parent is the container; for
      // "/r/worktrees/group/job" it is the grandparent.
      for (const std::string& c : {parent, Parent(parent)}) {
        if (IsWorktreeContainerDir(c) && !InLinkedWorktree(*listed, c))
          MergePatterns(containers_[c], p.residue_patterns);
      }
    }
    if (p.generated_residue) {
      for (const std::string& d : t.residue_dirs) {
        if (!d.empty()) MergePatterns(containers_[d], p.residue_patterns);
      }
    }
    if (!p.auxiliary_worktrees && !p.clean_merged) continue;
    std::string base_ref;
    std::optional<PRTable> prs;
    // Fetched once per target and shared by its worktrees. Both values stay unset without
    // clean_merged, and the only call that reads them is under the same condition.
    if (p.clean_merged) {
      base_ref = r_.ResolveBaseRef(ctx_, t.repo_path);
      prs = r_.FetchRepoPRStates(ctx_, t.repo_path);
    }
    for (const std::string& w : *listed) {
      if (!inspected_.insert(CanonicalPath(w)).second) continue;
      WorktreeFacts f = r_.InspectWorktree(ctx_, t.repo_path, w, cwds_, p.residue_patterns, start_);
      // The merge lookup is spent only on linked worktrees that exist and were inspected without
      // error.
      if (f.present && !f.is_primary_checkout && f.inspect_error.empty() && p.clean_merged) {
        r_.PopulateMergeFacts(ctx_, f, base_ref, prs);
      }
      // A merged worktree is settled now, under the first policies. An unmerged one is queued if
      // the target wants those decided, and otherwise does not appear in the report.
      if (f.merged_no_followup && p.clean_merged) {
        report_.worktrees.push_back(Apply(DecideWorktree(f, p), p.dry_run, f));
      } else if (p.auxiliary_worktrees) {
        pending_.push_back({i, std::move(f)});
      }
    }
  }
}

void RunState::PruneRegistrations() {
  std::set<std::string> done;
  for (const RepoTarget& t : adapted_) {
    if (!t.policy.prune_registrations || t.policy.dry_run || t.repo_path.empty()) continue;
    // Two targets that name the same repository path prune it once.
    if (!done.insert(t.repo_path).second) continue;
    if (auto out = r_.Git(ctx_, t.repo_path, {"worktree", "prune", "--verbose"})) report_.pruned[t.repo_path] = *out;
  }
}

void RunState::Residue() {
  if (!containers_.empty()) {
    // Worktrees removed or pruned above no longer protect their folders.
    registered_.clear();
    // Covers all targets, including those that do not clean leftovers, because a container may
    // hold worktrees of several repositories.
    for (const RepoTarget& t : adapted_) {
      if (t.repo_path.empty()) continue;
      auto listed = ListWorktrees(t.repo_path);
      if (!listed) continue;
      for (const std::string& w : *listed) {
        registered_.insert(CanonicalPath(w));
        registered_.insert(paths::Clean(w));
      }
    }
  }
  const base::Duration cutoff = MinResidueCutoff(adapted_);
  for (const auto& [container, patterns] : containers_) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(container, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // A container that is missing or cannot be read to the end is passed over without an entry in
    // the report.
    if (ec) continue;
    // Directory order is arbitrary; sorting makes the report's order repeatable.
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& e : entries) {
      std::error_code sec;
      // is_directory follows links, so a link to a folder passes it and has to be excluded by the
      // second test.
      if (!e.is_directory(sec) || e.is_symlink(sec)) continue;
      if (e.path().filename().string().starts_with('.')) continue;
      const std::string path = e.path().string();
      const ResidueFacts facts = r_.InspectResidueDir(ctx_, path, registered_, cwds_, start_);
      const ResidueDecision d = DecideResidue(facts, cutoff, patterns);
      if (d.action.Removes()) {
        ResidueOutcome o{.path = path, .decision = d};
        if (!report_.dry_run) {
          // Measured before the deletion, as there is nothing left to measure afterwards. The size
          // is recorded only if the deletion succeeds.
          const int64_t bytes = FolderBytes(path);
          if (auto st = DeleteVerifiedResidue(path, d.action); !st) {
            o.error = st.error().Message();
          } else {
            o.removed = true;
            o.bytes = bytes;
          }
        }
        report_.residue.push_back(std::move(o));
      } else if (report_.dry_run &&
                 (d.action == ResidueAction::kSkippedActive || d.action == ResidueAction::kSkippedUnverified)) {
        // A dry run also lists folders kept for being active or unverified; a live run leaves them
        // out.
        report_.residue.push_back({.path = path, .decision = d});
      }
    }
  }
}

void RunState::DockerPass(const std::vector<RepoTarget>& targets, bool volumes) {
  const std::vector<std::string> requested = CollectDockerTargets(targets);
  if (requested.empty()) return;
  for (std::string_view target : kDockerTargets) {
    // Splits the targets over two calls: with volumes false only build cache and images pass, with
    // volumes true only the volumes.
    if ((target == kDockerVolumes) != volumes) continue;
    if (std::find(requested.begin(), requested.end(), target) == requested.end()) continue;
    DockerPruneOutcome o{.target = std::string(target), .args = DockerPruneArgs({std::string(target)}).front()};
    // A dry run records the arguments it would use without asking whether Docker is available or
    // the plugin policy permits them.
    if (report_.dry_run) {
      report_.docker_prunes.push_back(std::move(o));
      continue;
    }
    if (!report_.docker_before.available) continue;
    // This text exists for the policy check, which matches command lines; the prune itself is run
    // from the argument list.
    const std::string command = fmt::format("docker {}", fmt::join(o.args, " "));
    o.error = Blocked(policy_, command);
    if (o.error.empty()) {
      RunOutput out = r_.DockerRun(ctx_, o.args);
      // Kept even when the prune failed, next to its error.
      o.output = std::move(out.output);
      if (!out.status) o.error = out.status.error().Message();
    }
    report_.docker_prunes.push_back(std::move(o));
  }
}

void RunState::DecidePending() {
  for (const PendingUnmerged& p : pending_) {
    // Takes the later policy at the same position: a worktree queued from adapted_[2] is decided
    // by readapted_[2].
    const Policy& policy = readapted_[p.target].policy;
    report_.worktrees.push_back(Apply(DecideWorktree(p.facts, policy), policy.dry_run, p.facts));
  }
}

void RunState::Commands() {
  for (const RepoTarget& t : readapted_) {
    if (t.policy.dry_run || t.repo_path.empty()) continue;
    for (const std::string& command : t.policy.commands) {
      CommandOutcome o{.repo = t.name, .command = command};
      // A blocked command is not run but still gets an outcome, with the reason as its error.
      o.error = Blocked(policy_, command);
      if (o.error.empty()) {
        RunOutput out = r_.ShellRun(ctx_, t.repo_path, command);
        o.output = std::move(out.output);
        if (!out.status) o.error = out.status.error().Message();
      }
      report_.commands.push_back(std::move(o));
    }
  }
}

std::vector<WorktreeFacts> RunState::RemainingOld(base::Time now) {
  std::vector<WorktreeFacts> out;
  std::set<std::string> seen;
  for (const RepoTarget& t : readapted_) {
    if (!t.policy.auxiliary_worktrees || t.repo_path.empty()) continue;
    auto listed = ListWorktrees(t.repo_path);
    if (!listed) continue;
    for (const std::string& w : *listed) {
      if (!seen.insert(CanonicalPath(w)).second) continue;
      WorktreeFacts f = r_.InspectWorktree(ctx_, t.repo_path, w, cwds_, t.policy.residue_patterns, now);
      // Strictly older: at a cutoff of 24 hours, a worktree aged exactly 24 hours is not listed.
      // Removed worktrees are gone from the fresh listing.
      if (f.present && !f.is_primary_checkout && f.age > CutoffOf(t.policy)) out.push_back(std::move(f));
    }
  }
  return out;
}

// --- Applying a worktree decision ---------------------------------------------

WorktreeOutcome RunState::Apply(const WorktreeDecision& decision, bool dry_run, const WorktreeFacts& facts) {
  WorktreeOutcome o{.facts = facts, .decision = decision, .status = std::string(decision.action.text())};
  // A folder left for what its inspection met says why in the report: a
  // refused ".git" link above all, which the owner has to look at.
  if (decision.action == WorktreeAction::kSkippedInspectError) o.error = facts.inspect_error;
  // The status is then still the action's own word, so a dry run reports "REMOVE" where a live one
  // would end in "REMOVED".
  if (dry_run || !decision.action.Removes()) return o;
  const std::string& repo = facts.repo_path;
  const std::string& w = facts.path;
  // The agent may have swapped the worktree's ".git" since the inspection:
  // the stash runs git there, and the removal trusts the link.
  if (auto linked = r_.CheckLink(ctx_, repo, w); !linked) {
    o.status = std::string(WorktreeAction(WorktreeAction::kSkippedInspectError).text());
    o.error = linked.error().Message();
    return o;
  }
  // The notes move out before the stash and the removal: "stash -u" would otherwise sweep up
  // untracked notes, and the removal would delete them with the folder.
  auto put_back = PreserveNotes(w);
  if (!put_back) {
    o.status = kStatusNotesFailed;
    o.error = put_back.error().Message();
    return o;
  }
  // Shared exit for failures after the notes were moved: it puts them back first. What earlier
  // steps recorded stays in the outcome, so a removal that fails after a stash still reports the
  // stash message.
  auto fail = [&](std::string_view status, const base::Error& err) {
    (*put_back)();
    o.status = status;
    o.error = err.Message();
    return o;
  };
  if (decision.action == WorktreeAction::kUnlockAndRemove) {
    // Must precede the removal, because git refuses to remove a locked worktree unless forced.
    if (auto st = r_.Git(ctx_, repo, {"worktree", "unlock", w}); !st) return fail(kStatusUnlockFailed, st.error());
    o.unlocked = true;
  }
  if (decision.action == WorktreeAction::kStashAndRemove) {
    const std::string message = StashMessage(stash_date_, w);
    // Run in the worktree itself, whose changes are to be saved. Stashes belong to the whole
    // repository, so this one outlives the folder.
    if (auto st = r_.Git(ctx_, w, {"stash", "push", "-u", "-m", message}); !st) {
      return fail(kStatusStashFailed, st.error());
    }
    o.stash_message = message;
  }
  // Taken after the notes were moved and the changes stashed, so neither counts as freed space.
  const int64_t bytes = FolderBytes(w);
  // No force is given, so git itself still refuses if tracked changes or untracked files have
  // appeared since the inspection.
  if (auto st = r_.Git(ctx_, repo, {"worktree", "remove", w}); !st) return fail(kStatusRemoveFailed, st.error());
  MarkRemoved(facts);
  o.status = kStatusRemoved;
  o.removed = true;
  o.bytes = bytes;
  return o;
}

bool RunState::Managed(const std::string& worktree) const {
  if (!r_.spaces || r_.spaces->root.empty()) return false;
  // Both must hold: the folder lies directly below the workspace root and its name is a job ID.
  // For other worktrees no notes are kept and no record is updated.
  return CanonicalPath(Parent(worktree)) == CanonicalPath(r_.spaces->root) && IsManagedJobID(LastElement(worktree));
}

base::Result<std::function<void()>> RunState::PreserveNotes(const std::string& worktree) const {
  // An empty action for the cases with nothing to move, so that Apply can call the result without
  // checking it.
  std::function<void()> nothing = [] {};
  if (!Managed(worktree)) return nothing;
  const std::string notes = paths::Join(worktree, std::string(workspace::kNotesDir));
  struct stat st {};
  if (::lstat(notes.c_str(), &st) != 0) {
    if (errno == ENOENT) return nothing;
    return base::Fail(base::ErrnoError(errno, "lstat", notes));
  }
  // lstat reports a link as a link, so notes that are a link to a folder are refused here too.
  if (!S_ISDIR(st.st_mode)) return base::Failf("notes directory is not a regular directory");
  const std::string state = paths::Join(r_.spaces->root, std::string(workspace::kStateDir));
  VORN_RETURN_IF_ERROR(base::MkdirAll(state, 0700));
  const std::string dest = paths::Join(state, LastElement(worktree) + std::string(workspace::kNotesSuffix));
  // The move goes ahead only when the destination is known to be absent. The check is needed
  // because rename would silently replace an empty folder.
  if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Failf("retained notes already exist at {}", dest);
  }
  if (::rename(notes.c_str(), dest.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "rename", notes));
  // Captures the paths by value, since it is called after this method has returned. A failed move
  // back is ignored, and the notes then stay at the destination.
  return std::function<void()>([notes, dest] { (void)::rename(dest.c_str(), notes.c_str()); });
}

void RunState::MarkRemoved(const WorktreeFacts& facts) const {
  if (!Managed(facts.path)) return;
  const std::string job = LastElement(facts.path);
  auto record = r_.spaces->Record(job);
  if (!record) return;
  record->repo_path = facts.repo_path;
  // A detached worktree has no branch, so the one already recorded is kept and used for the lookup
  // below.
  if (!facts.branch.empty()) record->branch = facts.branch;
  // The head is worth recording even when the run was cancelled meanwhile.
  if (auto head =
          r_.Git(base::Background(), facts.repo_path, {"rev-parse", "--verify", "refs/heads/" + record->branch});
      head && !head->empty()) {
    // The branch can still be resolved because removing a worktree does not delete it. If the
    // lookup fails, the recorded head stays as it was and the job is still marked removed.
    record->head = *head;
  }
  record->removed = true;
  (void)r_.spaces->SaveRecord(job, *record);
}

}  // namespace

// Each call gets a fresh state, so nothing carries over from one run to the next.
RunResult Runner::Run(const base::Context& ctx, const std::vector<RepoTarget>& targets) const {
  return RunState(*this, ctx, targets).Go();
}

}  // namespace vorn::systemcleanup
