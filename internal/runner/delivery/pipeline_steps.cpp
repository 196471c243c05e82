#include "internal/runner/delivery/pipeline_steps.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/plugins/policy.h"

namespace vorn::delivery {


namespace {

constexpr size_t kTailKeep = 1500;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(base::TrimSpace(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string WorkBase(const base::Context& ctx, const publish::Request& req) {
  if (!req.base_branch.empty()) return req.base_branch;
  auto head = gitx::Run(ctx, req.repo_path, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head || head->empty()) return "main";
  return *head;
}

std::vector<std::string> ChangedFiles(const base::Context& ctx, const std::string& worktree, const std::string& base) {
  std::string compare = base;
  if (gitx::Run(ctx, worktree, {"rev-parse", "--verify", "-q", "refs/remotes/origin/" + base}))
    compare = "origin/" + base;
  auto merge_base = gitx::Run(ctx, worktree, {"merge-base", compare, "HEAD"});
  if (!merge_base) return {};
  // Output is used whether or not the command succeeded: whatever is not an
  // existing file is dropped below.
  auto output = [&](const gitx::Args& args) {
    auto out = gitx::RunRaw(ctx, worktree, args);
    return out ? *out : gitx::OutputOf(out.error());
  };
  std::string joined = output({"diff", "--name-only", "--diff-filter=d", *merge_base}) + "\n" +
                       output({"ls-files", "--others", "--exclude-standard"});
  std::set<std::string> paths;
  for (auto& line : Lines(joined)) {
    if (line.empty() || line.starts_with(".vorn/")) continue;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(worktree) / line, ec)) continue;
    paths.insert(std::move(line));
  }
  return {paths.begin(), paths.end()};
}

std::vector<std::string> FilesUnder(const std::vector<std::string>& paths, const std::string& folder) {
  if (folder.empty()) return paths;
  std::string prefix = std::filesystem::path(folder).lexically_normal().string();
  if (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.starts_with(prefix)) out.push_back(p.substr(prefix.size()));
  }
  return out;
}

StepCommandText StepCommand(const protocol::PipelineStep& step, const PlaceholderValues& vars) {
  PlaceholderValues local = vars;
  local.changed_files = FilesUnder(vars.changed_files, step.dir);
  if (step.run.find("{changed_files}") != std::string::npos && local.changed_files.empty()) return {.skip = true};
  std::string command = plugins::ExpandCommand(step.run, local);
  if (!step.dir.empty()) command = "cd " + plugins::ShellQuote(step.dir) + " && " + command;
  return {.command = std::move(command)};
}

base::Status AllowCommand(const std::string& command, const protocol::PipelineStep& step,
                          const protocol::PluginPolicy& policy) {
  if (!policy.allow_commands) return base::Failf("step {}: your plugin policy allows no commands", step.id);
  const std::vector<std::string> none;
  const auto& patterns = policy.deny_commands ? *policy.deny_commands : none;
  std::string pattern = plugins::DeniedBy(command, patterns);
  if (pattern.empty()) return base::Ok();
  return base::Failf("step {}: `{}` matches {} on your plugin stoplist, so it did not run", step.id, command,
                     base::GoQuote(pattern));
}

base::Status StepFailure(const base::Error& err, workers::Emitter& emit, const protocol::PipelineStep& step) {
  base::Error out = err;
  if (!step.message.empty()) {
    std::string message = step.message;
    if (message.ends_with('.')) message.pop_back();
    out = err.Restated(message + ". " + err.Message());
  }
  if (step.fail == "warn") {
    emit.Log("warning: " + out.Message());
    return base::Ok();
  }
  return base::Fail(out);
}

base::Status RunCommandStep(const base::Context& ctx, const std::string& worktree, checks::Runner* runner,
                            workers::Emitter& emit, const protocol::PipelineStep& step, const PlaceholderValues& vars,
                            const protocol::PluginPolicy& policy) {
  auto [command, skip] = StepCommand(step, vars);
  if (skip) {
    emit.Log("step " + step.id + " skipped: no changed files for it");
    return base::Ok();
  }
  if (auto allowed = AllowCommand(command, step, policy); !allowed) return StepFailure(allowed.error(), emit, step);
  if (runner == nullptr) return StepFailure(base::Error("this runner cannot run commands"), emit, step);
  auto report =
      runner->Run(ctx, worktree, {command}, [&](const std::string& c) { emit.Tool("pipeline", step.id + ": " + c); });
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  if (report.Passed()) return base::Ok();
  const auto failures = report.Failures();
  std::string tail = failures.empty() ? "" : OutputTail(failures.front().output);
  return StepFailure(base::Errorf("step {} failed: `{}`{}", step.id, command, tail), emit, step);
}

base::Status RunCommands(const base::Context& ctx, const std::string& worktree, checks::Runner* runner,
                         const std::vector<protocol::PipelineStep>& steps, workers::Emitter& emit,
                         const PlaceholderValues& vars, const protocol::PluginPolicy& policy) {
  for (const auto& step : steps) {
    if (step.run.empty()) continue;
    if (auto st = RunCommandStep(ctx, worktree, runner, emit, step, vars, policy); !st) return st;
  }
  return base::Ok();
}

std::string SelfReviewPrompt(const std::string& base) {
  return "Before this pull request goes to review, review your own change the way a careful reviewer would.\n\n"
         "Read the whole diff against the base: `git diff origin/" +
         base +
         "...HEAD`. Look for bugs and edge cases, anything the task asked for that is missing, tests that are "
         "missing or no longer true, leftover debug code, files that should not be in it, unclear names or "
         "comments, and code that does not read like the code around it.\n\n"
         "Fix what you find; leave what is fine as it is. Then say, in a few lines, what you changed, or that "
         "nothing needed changing.";
}

PhasePromptText PhasePrompt(const std::vector<protocol::PipelineStep>& steps, const PlaceholderValues& vars) {
  std::vector<std::string> prompts;
  PhasePromptText out;
  for (const auto& step : steps) {
    prompts.push_back(step.builtin == "self_review" ? SelfReviewPrompt(vars.base)
                                                    : plugins::ExpandPrompt(step.prompt, vars));
    out.browser = out.browser || step.browser;
  }
  if (prompts.size() == 1) {
    out.prompt = prompts.front();
    return out;
  }
  out.prompt = "The project's pipeline asks for these, in order:";
  for (size_t i = 0; i < prompts.size(); ++i) out.prompt += fmt::format("\n\n{}. {}", i + 1, prompts[i]);
  return out;
}

std::string FailedCommands(const std::vector<checks::Result>& results) {
  std::vector<std::string> names;
  for (const auto& r : results) {
    if (!r.passed) names.push_back("`" + r.command + "`");
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string OutputTail(const std::string& output) {
  std::string_view text = base::TrimSpace(output);
  if (text.empty()) return "";
  if (text.size() <= kTailKeep) return "\n\n" + std::string(text);
  return "\n\n…" + std::string(text.substr(text.size() - kTailKeep));
}

}  // namespace vorn::delivery
