/*
 * Decides whether a plugin manifest is acceptable and computes the digest that identifies it.
 * ValidateManifest runs its checks in sequence and returns at the first failure: header, schema
 * version, action, what the action may hold, the pipeline or sign-in itself, and last the reserved
 * names. The order decides which message the owner sees when several things are wrong. The
 * reserved-name check compares digests with freshly built plugins, so there is no separate list of
 * names to maintain.
 */
#include "internal/plugins/manifest.h"

#include <re2/re2.h>

#include "internal/base/record.h"
#include "internal/plugins/digest.h"
#include "internal/plugins/pipeline.h"
#include "internal/plugins/text.h"

namespace vorn::plugins {
namespace {

using protocol::ComposerExtension;
using protocol::PluginManifest;

const RE2& NamePattern() {
  static const RE2 re("^[a-z][a-z0-9]*(-[a-z0-9]+)*$");
  return re;
}
// Each part is 0 or starts with 1 to 9, so 10.20.30 matches and 01.0.0 does not.
const RE2& VersionPattern() {
  static const RE2 re(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  return re;
}

base::Status ValidateHeader(const PluginManifest& m) {
  // The pattern admits only ASCII, so for a matching name the byte count is also the character
  // count.
  if (m.name.size() > 64 || !RE2::FullMatch(m.name, NamePattern())) {
    return base::Failf(
        "plugin name must be lowercase words separated by hyphens (up to 64 characters)");
  }
  if (m.version.size() > 32 || !RE2::FullMatch(m.version, VersionPattern())) {
    return base::Failf("plugin version must be three numbers, e.g. 1.0.0");
  }
  if (Blank(m.description) || m.description.size() > 500) {
    return base::Failf("plugin description is required (up to 500 bytes)");
  }
  return base::Ok();
}

// What each action may hold: a pipeline, a sign-in, instructions, the browser.
base::Status ValidateContents(const ComposerExtension& x) {
  using namespace protocol;
  // A lone space counts as instructions here, whereas the agent check below uses Blank. The same
  // single space is therefore refused as present in a backlog plugin and as missing in an agent
  // plugin.
  bool instructions = !x.instructions.empty();
  bool pipeline_action = x.action == kActionDeliveryPipeline;
  bool sign_in_action = x.action == kActionSignIn;
  if (pipeline_action && (!x.pipeline || instructions || x.browser)) {
    return base::Failf("pipeline plugins hold a pipeline, not instructions or the browser");
  }
  if (!pipeline_action && x.pipeline) {
    return base::Failf("only delivery.pipeline plugins hold a pipeline");
  }
  if (sign_in_action && (!x.sign_in || instructions || x.browser)) {
    return base::Failf("sign-in plugins hold a sign-in, not instructions or the browser");
  }
  if (!sign_in_action && x.sign_in) return base::Failf("only cli.signin plugins hold a sign-in");
  // The limit counts bytes and is inclusive: 8192 passes and 8193 fails.
  if (x.instructions.size() > kMaxInstructionsBytes) {
    return base::Failf("plugin instructions are too long");
  }
  if (x.action == kActionAgentPrompt && Blank(x.instructions)) {
    return base::Failf("agent plugins need instructions");
  }
  if (x.action == kActionBacklogCapture && instructions) {
    return base::Failf("backlog plugins do not accept agent instructions");
  }
  if (x.action == kActionBacklogCapture && x.browser) {
    return base::Failf("only agent plugins can use the browser");
  }
  if (x.action == kActionPullRequests && (instructions || x.browser)) {
    return base::Failf("pull request plugins use saved context, not instructions or the browser");
  }
  return base::Ok();
}

base::Status ValidateBuiltInName(const PluginManifest& m) {
  for (const protocol::InstalledPlugin& builtin : BuiltIn()) {
    if (builtin.manifest.name != m.name) continue;
    // Only the manifest is hashed, not the enabled switch or other fields of the installed record.
    if (Digest(builtin.manifest) != Digest(m)) {
      return base::Failf("the built-in {} plugin cannot be replaced", m.name);
    }
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateManifest(const PluginManifest& m) {
  if (auto st = ValidateHeader(m); !st) return st;
  const ComposerExtension& x = m.extensions.vorn;
  if (x.schema_version != kSchemaVersion) {
    return base::Failf("unsupported Vorn plugin schema version");
  }
  if (!protocol::ValidPluginAction(x.action)) return base::Failf("unsupported plugin action");
  if (auto st = ValidateContents(x); !st) return st;
  // ValidateContents has already tied a pipeline to delivery.pipeline and a sign-in to cli.signin,
  // so at most one of these two blocks runs.
  if (x.pipeline) {
    if (auto st = ValidatePipeline(*x.pipeline); !st) return st;
  }
  if (x.sign_in) {
    if (auto st = x.sign_in->Validate(); !st) return st;
  }
  return ValidateBuiltInName(m);
}

std::string Digest(const PluginManifest& manifest) {
  // A manifest holds only texts, lists and switches, which always encode.
  return SHA256Digest(base::ToJSON(manifest).value_or(std::string()));
}

}  // namespace vorn::plugins
