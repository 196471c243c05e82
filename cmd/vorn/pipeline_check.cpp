// vorn pipeline check.
#include "cmd/vorn/pipeline_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/plugins/manifest.h"
#include "internal/plugins/pipeline.h"
#include "internal/plugins/policy.h"
#include "internal/protocol/plugin_records.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

// The policy a project's pipeline would meet on this machine.
protocol::PluginPolicy PolicyInForce() {
  // When runner.json cannot be loaded, the check goes on with the default policy, so a manifest
  // can be checked on a machine that is not set up.
  auto config = localconfig::Load(paths::ConfigFile());
  return config ? config->Policy() : plugins::DefaultPluginPolicy();
}

// The spaces after cleanup line its values up with the step lines of CmdPipeline: two of indent, a
// column of 13 and one more put both at the 17th character. Commands appear only as a count, and
// an empty docker list prints as docker=[].
std::string CleanupLine(const protocol::PipelineCleanup& c) {
  return fmt::format(
      "  cleanup       cutoff={}h clean_merged={} adaptive={} worktrees={} stash={} prune={} residue={} docker=[{}] "
      "commands={}\n",
      c.cutoff_hours, c.clean_merged, c.adaptive_watermarks, c.auxiliary_worktrees, c.stash_dirty,
      c.prune_registrations, c.generated_residue, fmt::join(c.docker, " "), c.commands.size());
}

}  // namespace

// Arguments are checked from left to right, so each message names the first thing wrong: "pipeline
// chek a b" complains about chek and not about b.
CommandResult CmdPipeline(Args args) {
  if (args.empty()) return UsageError("pipeline", "say what to do: vorn pipeline check <plugin.json>");
  if (args[0] != "check") return UsageError("pipeline", fmt::format("unknown subcommand {}", base::GoQuote(args[0])));
  if (args.size() < 2) return UsageError("pipeline", "say which file: vorn pipeline check <plugin.json>");
  if (args.size() > 2) return UsageError("pipeline", fmt::format("unexpected argument {}", base::GoQuote(args[2])));
  const std::string& file = args[1];

  VORN_ASSIGN_OR_RETURN(const std::string bytes, base::ReadFile(file));
  auto manifest = base::FromJSON<protocol::PluginManifest>(bytes);
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "{} is not JSON", file));
  // The steps go from general to specific: JSON, a valid manifest, the right kind of plugin, then
  // this machine's policy. A broken manifest of another kind therefore reports what is broken and
  // not its kind.
  VORN_RETURN_IF_ERROR(plugins::ValidateManifest(*manifest));
  const protocol::ComposerExtension& ext = manifest->extensions.vorn;
  if (ext.action != protocol::kActionDeliveryPipeline) {
    return base::Failf("{} is a {} plugin, not a pipeline", manifest->name, ext.action);
  }
  // A valid pipeline plugin holds its pipeline; an empty one stands in for
  // safety all the same.
  const protocol::PipelineSpec spec = ext.pipeline.value_or(protocol::PipelineSpec{});
  // Kept apart from validation, and worded so, because the file itself is sound at this point: the
  // same manifest may pass on a machine with another policy. The command still fails.
  if (auto st = plugins::CheckPolicy(PolicyInForce(), spec); !st) {
    return base::Fail(base::Wrap(st.error(), "valid, but this machine's plugin policy refuses it"));
  }

  // steps is optional, and a missing list counts as 0, so a pipeline that only has cleanup is
  // reported with 0 steps.
  const size_t steps = spec.steps ? spec.steps->size() : 0;
  std::string text =
      fmt::format("{} {} is a valid pipeline with {} steps:\n", manifest->name, manifest->version, steps);
  // Steps are listed in the order of the phases and not as they stand in the file. A phase without
  // steps prints nothing.
  for (std::string_view phase : protocol::PipelinePhases()) {
    for (const protocol::PipelineStep& step : plugins::StepsFor(spec, phase)) {
      text += fmt::format("  {:<13} {}\n", phase, step.id);
    }
  }
  if (spec.cleanup) text += CleanupLine(*spec.cleanup);
  // Printed in one go after every check has passed, so a refused manifest leaves no partial
  // listing on stdout.
  fmt::print("{}", text);
  return kExitOK;
}

}  // namespace vorn::cmd
