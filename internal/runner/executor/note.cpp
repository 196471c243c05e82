// The project note that precedes every prompt: where the worktree stands
// against the project's trunk, what the runner does with git and the pull
// request after the turn, what the project asks of the pull-request
// description, and (first turn only) the project's overrides of its own
// agent instructions. Nothing here fails a turn: every failure makes the
// note shorter.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/workspace/git.h"
#include "internal/workers/notes.h"

namespace vorn::executor {

std::string Executor::ProjectNote(const base::Context& ctx, const std::string& worktree, bool first,
                                  const protocol::Job& job) {
  const localconfig::Config cfg = Config();
  auto checkout = cfg.ResolveRepo(job.repo);
  if (!checkout) return "";
  auto state = publishing_->BaseStatus(ctx, *checkout, worktree, cfg.SettingsFor(job.repo).base_branch);
  if (!state || state->trunk_commit.empty()) return "";
  std::string note = workers::ProjectNote(*state, clock_->Now());

  // A pipeline the plugin policy refuses comes back empty.
  const protocol::PipelineConventions conventions = cfg.PipelineFor(job.repo).spec.conventions;
  bool merged = false;
  const std::vector<protocol::JobEvent> events = Events(job.id);
  if (auto target = publishing_->Target(cfg, worktree, job, events)) {
    auto current = workspace::CurrentBranch(worktree);
    workers::DeliveryState facts = DeliveryOf(target->branch, current ? *current : std::string(), events);
    facts.push = target->push;
    facts.publish_on_done = conventions.publish_on == "done";
    facts.later_turn = !first;
    note += workers::DeliveryNote(facts);
    merged = facts.merged;
  }
  if (AgentNote(*publishing_, worktree, "PR.md").subject.empty() || merged) {
    note += workers::SummaryNote(conventions.description, !first);
  }
  if (!first) return note;
  const std::string_view overrides = base::TrimSpace(conventions.overrides);
  if (!overrides.empty()) {
    note += fmt::format(
        "[This project's own instructions for agents conflict with how Vorn runs it; in this chat the following holds "
        "instead:\n{}]\n\n",
        overrides);
  }
  return note;
}

}  // namespace vorn::executor
