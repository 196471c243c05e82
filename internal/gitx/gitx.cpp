#include "internal/gitx/gitx.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/defer.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gitx/repofiles.h"

namespace vorn::gitx {
namespace {

// Options of git that take their value in the next argument.
constexpr std::array<std::string_view, 6> kValueOptions = {"-c",          "-C",          "--git-dir",
                                                           "--work-tree", "--namespace", "--config-env"};
constexpr std::array<std::string_view, 5> kNetwork = {"clone", "fetch", "ls-remote", "pull", "push"};
constexpr std::array<std::string_view, 5> kLongLocal = {"checkout", "merge", "rebase", "switch", "worktree"};
constexpr std::array<std::string_view, 7> kRecursing = {"checkout", "fetch",   "pull",  "push",
                                                        "reset",    "restore", "switch"};
// Commands that look inside a submodule unless told not to on the command
// line: a submodule's "ignore" in the worktree's .gitmodules outranks the
// ignoring setting every git carries.
constexpr std::array<std::string_view, 2> kLookingInside = {"diff", "status"};

// Where hooks are looked for when the main checkout is unknown: no hook is
// ever found under it.
constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

constexpr std::string_view kBatchSSH = "ssh -o BatchMode=yes";

// What RunLines keeps of each stream, for the failure's sentence.
constexpr size_t kLinesKept = 4096;

// git itself: never in a group of its own (only the child is killed at the
// limit, at once), and a grandchild holding the pipes delays us at most
// kPipeWait.
base::ProcessSpec GitSpec(const std::string& dir, const Args& args, std::vector<std::string> env) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), kRunnerConfig.begin(), kRunnerConfig.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.own_process_group = false;
  spec.kill_grace = base::Duration::zero();
  spec.pipe_wait = kPipeWait;
  return spec;
}

// Whether the owner configured SSH for git: GIT_SSH_COMMAND or GIT_SSH set to
// something, or core.sshCommand set for the repository (read from its
// configuration files, behind their stamps).
bool SSHConfigured(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& env) {
  for (auto name : {"GIT_SSH_COMMAND", "GIT_SSH"}) {
    auto v = base::LookupEnv(env, name);
    if (v && !v->empty()) return true;
  }
  auto command = CachedConfigValue(ctx, dir, "core.sshCommand");
  return command && !base::TrimSpace(*command).empty();
}

bool IsLinkedWorktree(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/.git").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Index of the subcommand in args (see Subcommand); args.size() when none.
size_t SubcommandAt(const Args& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (OneOf(a, kValueOptions)) {
      i++;
      continue;
    }
    if (!a.empty() && a.front() == '-') continue;
    return a.empty() ? args.size() : i;
  }
  return args.size();
}

std::mutex record_mu;
std::shared_ptr<StartedGits> record;  // guarded by record_mu

std::shared_ptr<StartedGits> Record() {
  std::lock_guard lock(record_mu);
  return record;
}

// RunProcess for git, telling the record of the git while it runs.
base::Result<base::ProcessResult> RunGit(const base::Context& ctx, const base::ProcessSpec& spec) {
  return base::RunProcessTold(ctx, spec, Record().get());
}

bool TimedOut(const base::Context& ctx) {
  auto err = ctx.Err();
  return !err && base::Is(err.error(), base::DeadlineExceeded());
}

// Ask with the environment given: git alone, none of Exec's questions first.
base::Result<std::string> AskWith(const base::Context& ctx, const std::string& dir, const Args& args,
                                  std::vector<std::string> env) {
  const base::Duration limit = TimeoutFor(args);
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::Defer release([&] { cancel(); });
  base::ProcessSpec spec = GitSpec(dir, WithoutRecursion(args), std::move(env));
  spec.merge_stderr = true;
  auto res = RunGit(run_ctx, spec);
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  if (!res) return base::Fail(base::Wrap(res.error(), "git {}", joined));
  std::string output(base::TrimSpace(res->stdout_data));
  if (res->Success()) return output;
  std::string_view first = base::FirstLine(output);
  std::string cause = TimedOut(run_ctx) ? "timed out after " + base::FormatDuration(limit)
                      : !first.empty()  ? std::string(first)
                                        : res->StatusText();
  return base::Fail(base::Error::WithDetail(fmt::format("git {}: {}", joined, cause), Failure{std::move(output)}));
}

}  // namespace

std::string Subcommand(const Args& args) {
  const size_t at = SubcommandAt(args);
  return at < args.size() ? args[at] : "";
}

Args WithoutRecursion(Args args) {
  const size_t at = SubcommandAt(args);
  if (at < args.size() && OneOf(args[at], kRecursing)) {
    args.insert(args.begin() + static_cast<ptrdiff_t>(at) + 1, "--no-recurse-submodules");
  } else if (at < args.size() && OneOf(args[at], kLookingInside)) {
    args.insert(args.begin() + static_cast<ptrdiff_t>(at) + 1, "--ignore-submodules=all");
  }
  return args;
}

Args OwnersHooks(const base::Context& ctx, const std::string& dir, const Args& args,
                 const std::vector<std::string>& env) {
  if (Subcommand(args) != "worktree" && !IsLinkedWorktree(dir)) return {};
  // From the files where they settle it: this is asked before every git in
  // a job folder.
  const std::string path = CachedConfigValue(ctx, dir, "core.hooksPath").value_or("");
  if (path.empty() || path.front() == '/' || path.front() == '~') return {};
  // The main checkout is asked of the folder's git: never of a git folder
  // an agent named in its worktree's ".git".
  if (IsLinkedWorktree(dir) && !LinksBack(dir)) return {"-c", std::string(kNoHooks)};
  // The first entry of the list is the main checkout (or the bare repository).
  auto list = AskWith(ctx, dir, {"worktree", "list", "--porcelain"}, env);
  const std::string first = list ? std::string(base::TrimSpace(base::FirstLine(*list))) : "";
  constexpr std::string_view kEntry = "worktree ";
  if (!first.starts_with(kEntry) || first.size() == kEntry.size() || first[kEntry.size()] != '/') {
    return {"-c", std::string(kNoHooks)};
  }
  return {"-c", fmt::format("core.hooksPath={}/{}", first.substr(kEntry.size()), path)};
}

bool IsNetworkSubcommand(const std::string& subcommand) { return OneOf(subcommand, kNetwork); }

base::Duration TimeoutFor(const Args& args) {
  std::string sub = Subcommand(args);
  if (IsNetworkSubcommand(sub) || OneOf(sub, kLongLocal)) return kLongLimit;
  return kShortLimit;
}

std::string OutputOf(const base::Error& err) {
  const Failure* f = base::As<Failure>(err);
  return f == nullptr ? "" : f->output;
}

// A fetch of a repository can meet another fetch of it updating the same
// remote-tracking ref (the release service's and a job's share the project's
// refs); git then refuses the ref it could not lock. Asked again a moment
// later, it succeeds.
constexpr int kFetchTries = 3;
constexpr auto kFetchPause = std::chrono::milliseconds(300);

base::Result<std::string> Runner::Exec(const base::Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& extra_env, bool trim, const Args& args,
                                       const Lines* lines) const {
  for (int attempt = 1;; ++attempt) {
    auto out = ExecOnce(ctx, dir, extra_env, trim, args, lines);
    if (out || attempt == kFetchTries || Subcommand(args) != "fetch" ||
        out.error().Message().find("cannot lock ref") == std::string::npos) {
      return out;
    }
    if (!base::SleepCtx(ctx, kFetchPause * attempt)) return out;
  }
}

base::Result<std::string> Runner::ExecOnce(const base::Context& ctx, const std::string& dir,
                                           const std::vector<std::string>& extra_env, bool trim, const Args& args,
                                           const Lines* lines) const {
  base::Duration limit = timeout_for ? timeout_for(args) : TimeoutFor(args);
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::Defer release([&] { cancel(); });

  std::vector<std::string> env = base::MergeEnv(environ ? environ() : base::CurrentEnviron(), extra_env);
  env = base::MergeEnv(std::move(env), {"GIT_TERMINAL_PROMPT=0"});
  if (IsNetworkSubcommand(Subcommand(args)) && !SSHConfigured(run_ctx, dir, env)) {
    base::SetEnv(env, "GIT_SSH_COMMAND", kBatchSSH);
  }

  Args full = OwnersHooks(run_ctx, dir, args, env);
  Args tail = WithoutRecursion(args);
  full.insert(full.end(), tail.begin(), tail.end());
  base::ProcessSpec spec = GitSpec(dir, full, std::move(env));
  if (lines != nullptr) {
    // Standard output goes to the caller only; what is kept (a little of
    // each stream) is for the failure's sentence.
    spec.output_cap = kLinesKept;
    spec.max_line = lines->max_line;
    spec.on_stdout_line = lines->on_line;
    spec.on_stdout_dropped = lines->on_dropped;
    spec.on_stdout_data = lines->on_data;
    spec.stdin_data = lines->input;
  } else {
    spec.merge_stderr = true;
  }
  auto res = RunGit(run_ctx, spec);

  std::string joined = fmt::format("{}", fmt::join(args, " "));
  std::string output = !res               ? std::string()
                       : lines != nullptr ? std::move(res->stderr_data)
                                          : std::move(res->stdout_data);
  if (trim) output = std::string(base::TrimSpace(output));
  if (res && res->Success()) return output;

  std::string message;
  if (TimedOut(run_ctx)) {
    message = fmt::format("git {}: timed out after {}", joined, base::FormatDuration(limit));
  } else {
    std::string_view first = base::FirstLine(output);
    std::string cause = !first.empty() ? std::string(first) : res ? res->StatusText() : res.error().Message();
    message = fmt::format("git {}: {}", joined, cause);
  }
  return base::Fail(base::Error::WithDetail(std::move(message), Failure{std::move(output)}));
}

base::Result<std::string> Runner::Run(const base::Context& ctx, const std::string& dir, const Args& args) const {
  return Exec(ctx, dir, {}, true, args, nullptr);
}

base::Status Runner::RunLines(const base::Context& ctx, const std::string& dir, const Args& args,
                              const Lines& lines) const {
  VORN_RETURN_IF_ERROR(Exec(ctx, dir, lines.env, true, args, &lines));
  return base::Ok();
}

base::Result<std::string> Runner::RunEnv(const base::Context& ctx, const std::string& dir,
                                         const std::vector<std::string>& extra_env, const Args& args) const {
  return Exec(ctx, dir, extra_env, true, args, nullptr);
}

base::Result<std::string> Runner::RunRaw(const base::Context& ctx, const std::string& dir, const Args& args) const {
  return Exec(ctx, dir, {}, false, args, nullptr);
}

base::Result<std::string> Ask(const base::Context& ctx, const std::string& dir, const Args& args) {
  return AskWith(ctx, dir, args, base::MergeEnv(base::CurrentEnviron(), {"GIT_TERMINAL_PROMPT=0"}));
}

void RecordStartedGits(std::shared_ptr<StartedGits> next) {
  std::lock_guard lock(record_mu);
  record = std::move(next);
}

const Runner& DefaultRunner() {
  static const Runner runner{TimeoutFor, base::CurrentEnviron};
  return runner;
}

base::Result<std::string> Run(const base::Context& ctx, const std::string& dir, const Args& args) {
  return DefaultRunner().Run(ctx, dir, args);
}

base::Result<std::string> RunEnv(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& extra_env, const Args& args) {
  return DefaultRunner().RunEnv(ctx, dir, extra_env, args);
}

base::Result<std::string> RunRaw(const base::Context& ctx, const std::string& dir, const Args& args) {
  return DefaultRunner().RunRaw(ctx, dir, args);
}

base::Status RunLines(const base::Context& ctx, const std::string& dir, const Args& args, const Lines& lines) {
  return DefaultRunner().RunLines(ctx, dir, args, lines);
}

}  // namespace vorn::gitx
