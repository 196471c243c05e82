// Plugin manifests: validation, digests and the built-in plugins.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::plugins {

inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMaxInstructionsBytes = 8192;

// The first problem of the manifest, as a sentence for the owner, or Ok.
// A manifest under a built-in's name passes only when it is that built-in,
// byte for byte.
base::Status ValidateManifest(const protocol::PluginManifest& manifest);

// "sha256:" + hex SHA-256 of the manifest's compact JSON encoding; two
// manifests share a digest exactly when they encode identically.
std::string Digest(const protocol::PluginManifest& manifest);

// The six built-in plugins, freshly built, in their fixed order.
std::vector<protocol::InstalledPlugin> BuiltIn();

// Each built-in plugin on its own.
protocol::InstalledPlugin Backlog();
protocol::InstalledPlugin Preview();
protocol::InstalledPlugin PullRequests();
protocol::InstalledPlugin PipelineAuthor();
protocol::InstalledPlugin SignInAuthor();
protocol::InstalledPlugin ClickUp();

}  // namespace vorn::plugins
