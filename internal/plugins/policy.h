// The machine's plugin policy: its normal form and digest, the stoplist
// match, and the tests pipelines and sign-ins must pass.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::plugins {

using protocol::DefaultPluginPolicy;

inline constexpr size_t kMaxStoplistPatterns = 200;
inline constexpr size_t kMaxStoplistPatternBytes = 200;

// A command line or pattern with white-space runs made one blank, trimmed and
// lower-cased.
std::string NormalizeCommand(std::string_view command);

// The normal form: patterns normalised, empty ones and later duplicates
// dropped, the stoplist always a list (possibly empty); switches unchanged.
protocol::PluginPolicy NormalizePolicy(const protocol::PluginPolicy& policy);

// The policy in force: the normal form of the given one, or the default.
protocol::PluginPolicy PolicyOrDefault(const std::optional<protocol::PluginPolicy>& policy);

// Limits of the stoplist as received (before normalisation).
base::Status ValidatePolicy(const protocol::PluginPolicy& policy);

// "sha256:" + hex SHA-256 of the compact JSON of the normal form.
std::string PolicyDigest(const protocol::PluginPolicy& policy);

// The first pattern, exactly as listed, that matches the whole command or one
// of its parts (split at && || ; line feeds $( ` and ), then at |); empty
// text when none does. Quoting in the command is not interpreted.
std::string DeniedBy(std::string_view command, std::span<const std::string> patterns);

// Every way the pipeline exceeds the policy, joined by "; ", or Ok.
base::Status CheckPolicy(const protocol::PluginPolicy& policy, const protocol::PipelineSpec& spec);

// The first way the sign-in exceeds the policy, or Ok.
base::Status CheckSignInPolicy(const protocol::PluginPolicy& policy,
                               const protocol::SignInSpec& sign_in);

// CheckPolicy of the manifest's pipeline, else CheckSignInPolicy of its
// sign-in; other plugins are never refused.
base::Status CheckPluginPolicy(const protocol::PluginPolicy& policy,
                               const protocol::PluginManifest& manifest);

// The manifests, in order, that hold a sign-in the policy allows.
std::vector<protocol::PluginManifest> AllowedSignIns(
    std::span<const protocol::PluginManifest> manifests, const protocol::PluginPolicy& policy);

}  // namespace vorn::plugins
