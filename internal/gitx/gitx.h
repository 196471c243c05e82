// Running git so that it can never wait for a person.
//
// Every command runs as `git -C <folder> <kRunnerConfig> <args...>` with a
// time limit chosen by its subcommand, --no-recurse-submodules after the
// subcommands that take it, in a linked worktree the owner's hooks (see
// OwnersHooks), with GIT_TERMINAL_PROMPT=0 so HTTPS credential prompts fail
// at once, and, for network subcommands, SSH in batch mode unless the owner
// configured an SSH command for git. A failure is one sentence naming the
// command: "git <args>: <first line of output>" or
// "git <args>: timed out after <limit>". Stateless: any number of commands
// may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/base/time.h"

namespace vorn::gitx {

using Args = std::vector<std::string>;

// Config given to every git the runner starts, ahead of its arguments.
// No file-system monitor: core.fsmonitor names a command git runs on status,
// diff, add, commit and reset; the runner's git never runs one, whoever's
// config (or ".git" file swapped into a worktree) names it.
// Never into another repository: a folder holding its own ".git" inside a
// worktree brings its own config (a remote whose transport or upload-pack is
// a command, filters, a monitor), so the runner's git neither recurses into
// submodules (fetch, push, checkout, status and diffs alike) nor speaks the
// "ext" transport, whose remote address is a command line.
inline const Args kRunnerConfig = {"-c", "core.fsmonitor=false",          "-c", "submodule.recurse=false",
                                   "-c", "fetch.recurseSubmodules=false", "-c", "push.recurseSubmodules=no",
                                   "-c", "diff.ignoreSubmodules=all",     "-c", "protocol.ext.allow=never"};

// Limits by subcommand.
inline constexpr base::Duration kLongLimit = std::chrono::seconds(120);
inline constexpr base::Duration kShortLimit = std::chrono::seconds(30);
// After git exits, how long a grandchild may keep its output pipes open.
inline constexpr base::Duration kPipeWait = std::chrono::seconds(5);

// The git subcommand of an argument list: the first argument that is not an
// option, skipping the value after -c, -C, --git-dir, --work-tree, --namespace
// and --config-env. "" when there is none (an empty argument also gives "").
std::string Subcommand(const Args& args);

// args with --no-recurse-submodules right after the subcommand when it takes
// that option (checkout, fetch, pull, push, reset, restore, switch).
Args WithoutRecursion(Args args);

// Whether the subcommand talks to a remote: clone, fetch, ls-remote, pull, push.
bool IsNetworkSubcommand(const std::string& subcommand);

// 120 s for the network subcommands and for checkout, merge, rebase, switch
// and worktree; 30 s for everything else, including an empty list.
base::Duration TimeoutFor(const Args& args);

// What git printed, carried by the error of a failed run. Callers that need to
// look at the output of a failure read it with OutputOf.
struct Failure {
  std::string output;
};

// The config that makes a linked worktree run its owner's hooks. A relative
// core.hooksPath is taken from the top of the working tree a hook runs in; in
// a job's worktree that is the agent's copy of the hooks, and a commit would
// run the agent's version as the owner. So for a git run in a linked
// worktree, or one that makes a worktree (whose first checkout runs a hook
// there), a relative path is resolved against the repository's main
// checkout: {"-c", "core.hooksPath=<main>/<path>"}. Nothing otherwise, nor
// for a path that is absolute or unset. When the main checkout cannot be
// found, the hooks path is one that holds no hooks.
Args OwnersHooks(const base::Context& ctx, const std::string& dir, const Args& args,
                 const std::vector<std::string>& env);

// The output carried by a failed run's error (anywhere in its chain), or "".
std::string OutputOf(const base::Error& err);

// Standard output handed over a line at a time rather than kept, for output
// that may be far larger than what the caller keeps of it.
struct Lines {
  // Each line without its "\n".
  std::function<void(std::string_view line)> on_line;
  // Longest line handed over; a longer one is skipped as it streams and
  // reported once to on_dropped. Zero means no limit.
  size_t max_line = 0;
  std::function<void()> on_dropped;
  // Each chunk of standard output as it is read, before on_line sees it
  // (on_line may then be left empty), for output that is not lines.
  std::function<void(std::string_view data)> on_data;
  // Written to git's standard input, which is then closed; without it git
  // reads nothing.
  std::optional<std::string> input;
  // "NAME=value" entries after the base environment, as RunEnv takes them.
  std::vector<std::string> env;
};

// The runner behind the free functions. Its two parts are replaceable so that
// the time-limit rule and the environment can be exercised in isolation.
struct Runner {
  // The limit for an argument list.
  std::function<base::Duration(const Args&)> timeout_for = TimeoutFor;
  // The base environment, "NAME=value" entries (the process's own by default).
  std::function<std::vector<std::string>()> environ;

  // Output is standard output and standard error together, in the order
  // written, trimmed of white space at both ends.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& dir, const Args& args) const;
  // Run with extra "NAME=value" entries after the base environment; they
  // override variables of the same name.
  base::Result<std::string> RunEnv(const base::Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& extra_env, const Args& args) const;
  // Run without trimming, for porcelain and NUL-separated output.
  base::Result<std::string> RunRaw(const base::Context& ctx, const std::string& dir, const Args& args) const;
  // Run with standard output going to lines only; the failure's sentence is
  // made from standard error.
  base::Status RunLines(const base::Context& ctx, const std::string& dir, const Args& args, const Lines& lines) const;

 private:
  base::Result<std::string> Exec(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& extra_env, bool trim, const Args& args,
                                 const Lines* lines) const;
  base::Result<std::string> ExecOnce(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& extra_env, bool trim, const Args& args,
                                     const Lines* lines) const;
};

// Runs git to ask about a checkout's configuration or references, and
// nothing else: no owner's hooks and no SSH setting are worked out for it.
// Those are read with the file reader (repofiles.h), which falls back on git
// through here, so that no question it asks git can ask the reader again.
// The environment and the time limit are Run's; the output is trimmed. Only
// for commands that neither run hooks nor reach a remote.
base::Result<std::string> Ask(const base::Context& ctx, const std::string& dir, const Args& args);

// Told of every git this package starts, from the moment it runs until it
// has been reaped, so that a runner killed in between leaves a record of
// exactly the gits it started (see delivery::GitRecord). Called from any
// thread, any number at once; Started and Ended of one git come in that
// order. Cheap: they lie on the path of every git.
using StartedGits = base::StartedProcesses;

// Makes record the one told from the next git on; null tells no one. The
// record is kept alive by the package while a git it was told of runs.
void RecordStartedGits(std::shared_ptr<StartedGits> record);

// The package's default runner: TimeoutFor and the process's own environment.
const Runner& DefaultRunner();

base::Result<std::string> Run(const base::Context& ctx, const std::string& dir, const Args& args);
base::Result<std::string> RunEnv(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& extra_env, const Args& args);
base::Result<std::string> RunRaw(const base::Context& ctx, const std::string& dir, const Args& args);
base::Status RunLines(const base::Context& ctx, const std::string& dir, const Args& args, const Lines& lines);

}  // namespace vorn::gitx
