/*
 * Builds the six plugins that come with the program, in memory and without reading any file. Each
 * public function passes fixed values to Make, which wraps them in an enabled record, and BuiltIn
 * gathers the results in a set order. ValidateManifest compares submitted manifests with these by
 * digest, so changing a name, version, description or instruction text here changes which manifest
 * is accepted under that name.
 */
#include "internal/plugins/builtin_texts.h"
#include "internal/plugins/manifest.h"

namespace vorn::plugins {
namespace {

// Instructions and browser default to empty and off because ValidateContents rejects both for the
// backlog and pull request actions. Only the manifest and the enabled switch are filled; other
// record fields, such as the install time, keep their defaults.
protocol::InstalledPlugin Make(std::string name, std::string version, std::string_view action,
                               std::string description, std::string_view instructions = {},
                               bool browser = false) {
  protocol::InstalledPlugin p;
  p.enabled = true;
  p.manifest.name = std::move(name);
  p.manifest.version = std::move(version);
  p.manifest.description = std::move(description);
  protocol::ComposerExtension& x = p.manifest.extensions.vorn;
  x.schema_version = kSchemaVersion;
  x.action = action;
  x.instructions = instructions;
  x.browser = browser;
  return p;
}

}  // namespace

protocol::InstalledPlugin Backlog() {
  return Make("backlog", "1.0.0", protocol::kActionBacklogCapture,
              "Save an idea to your backlog without starting an agent turn.");
}

protocol::InstalledPlugin Preview() {
  return Make("preview", "1.0.0", protocol::kActionAgentPrompt,
              "Have the agent open its work in your Chrome and try it like a person would.",
              kPreviewInstructions, true);
}

protocol::InstalledPlugin PullRequests() {
  return Make("pr", "1.0.0", protocol::kActionPullRequests,
              "Tag pull requests from your chats as context for the agent.");
}

protocol::InstalledPlugin PipelineAuthor() {
  return Make("pipeline", "1.3.0", protocol::kActionAgentPrompt,
              "Have the agent write this project's delivery pipeline: its git conventions, system "
              "cleanup rules, and the checks and steps from a finished turn to a merged pull request.",
              kPipelineInstructions);
}

protocol::InstalledPlugin SignInAuthor() {
  return Make("signin", "1.0.0", protocol::kActionAgentPrompt,
              "Have the agent write a sign-in for any command-line tool, so you can sign in to it "
              "from Vorn.",
              kSignInInstructions);
}

protocol::InstalledPlugin ClickUp() {
  return Make("clickup", "1.0.0", protocol::kActionAgentPrompt,
              "Bring the ClickUp tasks assigned to you into your Backlog, through your agent's "
              "ClickUp connector.",
              kClickUpInstructions);
}

// Each call builds new records, so a caller may change its list without affecting later calls.
std::vector<protocol::InstalledPlugin> BuiltIn() {
  return {Backlog(), Preview(), PullRequests(), PipelineAuthor(), SignInAuthor(), ClickUp()};
}

}  // namespace vorn::plugins
