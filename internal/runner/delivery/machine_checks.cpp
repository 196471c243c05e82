#include "internal/runner/delivery/machine_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/archives/root.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/runner/delivery/pipeline_steps.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/executor.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// As much of a Makefile as is looked through for its ci target.
constexpr size_t kMaxMakefileBytes = 1 << 20;

// How long the "error" status of a stopped run may take to post.
constexpr auto kStoppedPostLimit = std::chrono::seconds(30);

std::string MachineName(const Executor& e) { return e.machine().empty() ? "this machine" : e.machine(); }

// Posts one status; a failure to post is a log line and changes nothing.
void Post(const publish::StatusPoster& poster, const base::Context& ctx, TurnEmitter& emit, const publish::Request& req,
          const std::string& commit, const std::string& state, const std::string& description) {
  if (base::Status st = poster.PostStatus(ctx, req, commit, state, description); !st) {
    emit.Log("could not record the checks on GitHub: " + st.error().Message());
  }
}

}  // namespace

std::vector<std::string> MachineCICommands(const std::vector<std::string>& project_ci, std::string_view makefile) {
  if (!project_ci.empty()) return project_ci;
  static const base::Regex kCITarget = base::Regex::MustCompile(R"((?m)^ci[ \t]*:([^=]|$))");
  if (kCITarget.Match(makefile)) return {"make ci"};
  return {};
}

std::string OutputTail(const checks::Report& report) {
  for (const checks::Result& failed : report.Failures()) {
    if (std::string tail = OutputTail(failed.output); !tail.empty()) return tail;
  }
  return "";
}

base::Status CheckOnMachine(Executor& e, const base::Context& ctx, const std::string& project,
                            const std::string& worktree, TurnEmitter& emit, const publish::Request& req) {
  const auto* poster = dynamic_cast<const publish::StatusPoster*>(e.ready());
  checks::Runner* runner = e.checks();
  if (poster == nullptr || runner == nullptr) {
    emit.Log("this runner cannot run CI on the machine; the pull request's CI checks it");
    return base::Ok();
  }
  // The repository decides what Makefile is: a link or a special file is not
  // read, and a huge one only in part.
  std::string makefile;
  if (auto root = archives::Root::Open(worktree)) makefile = root->ReadFile("Makefile", kMaxMakefileBytes).value_or("");
  const std::vector<std::string> commands = MachineCICommands(e.Config().SettingsFor(project).ci, makefile);
  if (commands.empty()) {
    emit.Log("no checks to run on this machine (vorn repo ci " + project +
             " <command>, or a ci target in the Makefile); the pull request's CI checks it");
    return base::Ok();
  }
  base::Result<std::string> head = poster->PushedHead(ctx, req);
  if (!head || head->empty()) {
    emit.Log("the branch on GitHub is not this worktree's HEAD; the pull request's CI checks it");
    return base::Ok();
  }
  const std::string machine = MachineName(e);
  Post(*poster, ctx, emit, req, *head, "pending", "Checking on " + machine);
  const checks::Report report =
      runner->Run(ctx, worktree, commands, [&](const std::string& command) { emit.Tool("check", command); });
  if (ctx.IsDone()) {
    // The status must still reach GitHub although the run's context ended.
    auto [post_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStoppedPostLimit);
    Post(*poster, post_ctx, emit, req, *head, "error", "Stopped on " + machine);
    cancel();
    return ctx.Err();
  }
  if (!report.Passed()) {
    const std::string failed = FailedCommands(report.results);
    Post(*poster, ctx, emit, req, *head, "failure", "Failed on " + machine + ": " + failed);
    return base::Failf("checks failed on {}, so the pull request stays a draft: {}{}", machine, failed,
                       OutputTail(report));
  }
  Post(*poster, ctx, emit, req, *head, "success", "Passed on " + machine);
  emit.Log(fmt::format("checks passed on {}: {}", machine, fmt::join(commands, ", ")));
  return base::Ok();
}

}  // namespace vorn::delivery
