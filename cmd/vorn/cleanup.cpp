// vorn cleanup: the clean-up engine run once from the terminal.
#include "cmd/vorn/cleanup.h"
#include "cmd/vorn/home.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/plugins/policy.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/systemcleanup/policy.h"
#include "internal/runner/systemcleanup/pressure.h"
#include "internal/runner/systemcleanup/probes.h"
#include "internal/runner/systemcleanup/runner.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::cmd {
namespace {

using systemcleanup::Policy;
using systemcleanup::RepoTarget;

constexpr int kDiscoveryDepth = 5;

std::vector<std::string> SplitDockerTargets(std::string_view text, base::Status& status) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string piece(base::TrimSpace(text.substr(0, comma)));
    if (!piece.empty()) {
      if (!protocol::ValidDockerCleanupTarget(piece)) {
        status = base::Failf("unknown --docker target {} (choose from {})", base::GoQuote(piece),
                             fmt::join(systemcleanup::kDockerTargets, ", "));
        return {};
      }
      if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

Policy BasePolicy(const CleanupOptions& o) {
  return {.cutoff = std::chrono::hours(24),
          .auxiliary_worktrees = true,
          .clean_merged = o.clean_merged,
          .watermarks = {.enabled = o.adaptive},
          .stash_dirty = true,
          .prune_registrations = true,
          .generated_residue = true};
}

// The flags only ever switch a setting off, or replace it with what was given.
void ApplyFlags(const CleanupOptions& o, Policy& p) {
  if (!o.clean_merged) p.clean_merged = false;
  if (!o.adaptive) p.watermarks.enabled = false;
  if (o.has_cutoff) p.cutoff = o.cutoff;
  if (o.has_docker) p.docker = o.docker;
  p.dry_run = o.dry_run;
}

RepoTarget ProjectTarget(const std::string& name, const std::string& path, const std::string& worktree_root,
                         const localconfig::Config& config, const CleanupOptions& o) {
  Policy policy = BasePolicy(o);
  const localconfig::ProjectPipelineChoice pipeline = config.PipelineFor(name);
  if (pipeline.blocked.empty() && pipeline.spec.cleanup) {
    policy = systemcleanup::PolicyFromPipeline(*pipeline.spec.cleanup);
  }
  ApplyFlags(o, policy);
  return {.name = name, .repo_path = path, .policy = policy, .residue_dirs = CleanupResidueDirs(path, worktree_root)};
}

// Whether path is folder or below it, both with their links resolved.
bool InsideFolder(const std::string& folder, const std::string& path) {
  if (folder.empty()) return false;
  const std::string root = systemcleanup::CanonicalPath(folder);
  const std::string p = systemcleanup::CanonicalPath(path);
  return p == root || p.starts_with(root == "/" ? root : root + "/");
}

// Whether a worktree is a job folder directly in the root whose record says
// kept. Any other name, or a record that cannot be read, is not kept.
bool KeptJobFolder(const workspace::GitWorktrees& store, const std::string& path) {
  const std::string clean = paths::Clean(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  if (parent != paths::Clean(store.root)) return false;
  auto record = store.Record(clean.substr(slash + 1));
  return record && record->kept;
}

// A line of progress on standard error, so that standard output holds only
// the report.
void Progress(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// The engine's slow probes, each saying first what it is about to measure.
void ShowProgress(systemcleanup::Runner& runner) {
  runner.active_cwds = [](const base::Context& ctx) {
    Progress("Looking at the folders that running programs work in\u2026");
    return systemcleanup::CollectActiveCWDs(ctx);
  };
  const systemcleanup::Runner plain = runner;
  runner.pr_states = [plain](const base::Context& ctx, const std::string& repo) {
    Progress(fmt::format("Checking the worktrees of {}\u2026", repo));
    return plain.FetchRepoPRStates(ctx, repo);
  };
}

}  // namespace

namespace {

// The flags as typed; Finish checks the values the set leaves as text.
struct CleanupFlags {
  CleanupOptions o;
  std::string cutoff, docker;

  explicit CleanupFlags(base::FlagSet& flags) {
    flags.BoolVar(&o.dry_run, "dry-run", false, "inspect and report actions without modifying disk or Docker");
    flags.BoolVar(&o.clean_merged, "clean-merged", true, "clean merged worktrees with no new PR even under cutoff");
    flags.BoolVar(&o.adaptive, "adaptive", true, "tighten cleanup automatically under high/critical disk pressure");
    flags.StringVar(&o.repo, "repo", "", "limit cleanup to one registered project");
    flags.StringVar(&o.root, "root", "", "discover git repositories with worktrees under this directory");
    flags.StringVar(&cutoff, "cutoff", "", "minimum worktree age before cleanup (e.g. 24h)");
    flags.StringVar(&docker, "docker", "", "comma-separated Docker targets: build_cache,images,volumes");
  }

  base::Result<CleanupOptions> Finish() {
    if (!cutoff.empty()) {
      auto d = base::ParseDuration(cutoff);
      if (!d || *d < base::Duration::zero()) {
        return base::Failf("invalid --cutoff {}: use a positive duration such as 24h", base::GoQuote(cutoff));
      }
      o.cutoff = *d;
      o.has_cutoff = true;
    }
    if (!docker.empty()) {
      base::Status st;
      o.docker = SplitDockerTargets(docker, st);
      VORN_RETURN_IF_ERROR(st);
      o.has_docker = true;
    }
    return o;
  }
};

}  // namespace

base::Result<CleanupOptions> ParseCleanupArgs(Args args) {
  base::FlagSet flags("cleanup");
  flags.SetOutput(nullptr);
  CleanupFlags f(flags);
  VORN_RETURN_IF_ERROR(flags.Parse(args));
  if (!flags.Args().empty()) return base::Failf("unexpected argument {}", base::GoQuote(flags.Args().front()));
  return f.Finish();
}

std::vector<std::string> CleanupResidueDirs(const std::string& repo, const std::string& worktree_root) {
  std::vector<std::string> dirs = {paths::Join(repo, ".worktrees"), paths::Join(repo, ".claude/worktrees"),
                                   worktree_root};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dirs.push_back(paths::Join(home, ".codex/worktrees"));
  }
  return dirs;
}

base::Result<std::vector<RepoTarget>> BuildCleanupTargets(const std::vector<std::string>& discovered,
                                                          const std::string& worktree_root,
                                                          const localconfig::Config& config, const CleanupOptions& o) {
  std::vector<RepoTarget> targets;
  if (!o.repo.empty()) {
    VORN_ASSIGN_OR_RETURN(std::string path, config.ResolveRepo(o.repo));
    targets.push_back(ProjectTarget(o.repo, path, worktree_root, config, o));
    return targets;
  }
  std::vector<std::string> seen;
  for (const std::string& name : config.RepoNames()) {
    auto path = config.ResolveRepo(name);
    if (!path) continue;
    seen.push_back(paths::Clean(*path));
    targets.push_back(ProjectTarget(name, *path, worktree_root, config, o));
  }
  for (const std::string& repo : discovered) {
    const std::string clean = paths::Clean(repo);
    if (std::find(seen.begin(), seen.end(), clean) != seen.end()) continue;
    // Everything below the worktree root is a job's, written by its agent: a
    // repository there is not one to run git in. The job folders themselves
    // are reached through their projects, behind the link check.
    if (InsideFolder(worktree_root, clean)) continue;
    seen.push_back(clean);
    Policy policy = BasePolicy(o);
    ApplyFlags(o, policy);
    const std::string name = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
    targets.push_back(
        {.name = name, .repo_path = clean, .policy = policy, .residue_dirs = CleanupResidueDirs(clean, worktree_root)});
  }
  if (targets.empty() && o.has_docker) {
    targets.push_back(
        {.name = "docker",
         .policy = {
             .cutoff = o.has_cutoff ? o.cutoff : base::Duration::zero(), .docker = o.docker, .dry_run = o.dry_run}});
  }
  return targets;
}

std::vector<std::string> DryRunSentences(const systemcleanup::Report& report) {
  if (!report.dry_run) return {};
  auto because = [](const std::string& reason) { return reason.empty() ? std::string() : ": " + reason; };
  std::vector<std::string> out;
  for (const systemcleanup::WorktreeOutcome& w : report.worktrees) {
    if (!w.decision.action.Removes()) continue;
    const std::string branch = w.facts.branch.empty() ? "detached" : w.facts.branch;
    out.push_back(
        fmt::format("Would remove the worktree {} ({}){}.", w.facts.path, branch, because(w.decision.reason)));
  }
  for (const systemcleanup::ResidueOutcome& r : report.residue) {
    if (r.decision.action.Removes()) {
      out.push_back(fmt::format("Would remove the leftover folder {}{}.", r.path, because(r.decision.reason)));
    }
  }
  for (const systemcleanup::DockerPruneOutcome& d : report.docker_prunes) {
    out.push_back(fmt::format("Would prune Docker's {}.", d.target));
  }
  if (out.empty()) out.push_back("Nothing to clean.");
  return out;
}

CommandResult CmdCleanup(const base::Context& ctx, Args args) {
  base::FlagSet flags("cleanup");
  CleanupFlags f(flags);
  if (auto ended = ParseFlags(flags, args)) return *ended;
  auto finished = f.Finish();
  if (!finished) return UsageError(flags, finished.error().Message());
  const CleanupOptions& options = *finished;
  // Settings that cannot be read mean no projects, not a failure: the
  // command still cleans what --root and --docker name.
  auto loaded = localconfig::Load(paths::ConfigFile());
  const localconfig::Config config = loaded ? *loaded : localconfig::Config{};
  const std::string root = WorktreeRoot(config);
  std::vector<std::string> discovered;
  if (!options.root.empty()) {
    VORN_ASSIGN_OR_RETURN(discovered, systemcleanup::DiscoverReposWithWorktrees(options.root, kDiscoveryDepth));
  }
  VORN_ASSIGN_OR_RETURN(std::vector<RepoTarget> targets, BuildCleanupTargets(discovered, root, config, options));
  if (targets.empty()) {
    fmt::print(
        "No repositories configured or discovered; pass --root <dir> or register a project with `vorn repo add`.\n");
    return kExitOK;
  }
  const workspace::GitWorktrees store(root);
  systemcleanup::Runner runner;
  runner.spaces = store;
  runner.jobs_dir = paths::JobsDir();
  runner.plugin_policy = plugins::PolicyOrDefault(config.plugin_policy);
  runner.kept = [store](const std::string& path) { return KeptJobFolder(store, path); };
  ShowProgress(runner);
  systemcleanup::RunResult result = runner.Run(ctx, targets);
  VORN_RETURN_IF_ERROR(result.status);
  for (const std::string& line : systemcleanup::FormatLines(result.report)) fmt::print("{}\n", line);
  for (const std::string& line : DryRunSentences(result.report)) fmt::print("{}\n", line);
  return kExitOK;
}

}  // namespace vorn::cmd
