// Sign-ins: the built-in ones, the sign-ins folder of the home folder, the
// attached sign-in plugins, and what the console and agents are told of them.
//
// Sign-ins combine in this order: the built-ins, the folder's files (Load),
// then the attached plugins the policy allows (With). A bad file or plugin is
// reported as a problem and skipped; it never stops the others.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::signins {

// Whether a program (a login command's first word) is installed.
using InstalledTest = std::function<bool(const std::string& program)>;

// Sign-ins gathered so far and what was skipped on the way, in order.
struct Gathered {
  std::vector<protocol::SignInSpec> sign_ins;
  std::vector<base::Error> problems;
};

// The two built-in sign-ins, freshly built.
std::vector<protocol::SignInSpec> BuiltIns();

// The sign-ins folder inside the home folder.
std::filesystem::path Dir(const std::filesystem::path& home);

// The built-ins followed by the valid sign-ins of the folder's *.json files,
// read in byte order of their paths. A missing folder holds none. Each
// problem reads "<file name>: <reason>".
Gathered Load(const std::filesystem::path& dir);

// sign_ins followed by the sign-ins of the manifests, in order. Each problem
// reads "<plugin name>: <reason>".
Gathered With(std::span<const protocol::SignInSpec> sign_ins,
              std::span<const protocol::PluginManifest> manifests);

// The first sign-in with this id.
std::optional<protocol::SignInSpec> Find(std::span<const protocol::SignInSpec> sign_ins,
                                         std::string_view id);

// The id of the manifest's sign-in, or empty text when it holds none.
std::string AttachedID(const protocol::PluginManifest& manifest);

// One listing per sign-in, in order, with its source: builtin, plugin (with the
// plugin's name and version), or none for a sign-in from the folder.
std::vector<protocol::SignIn> Described(std::span<const protocol::SignInSpec> sign_ins,
                                        std::span<const protocol::PluginManifest> manifests,
                                        const InstalledTest& installed, std::string_view system);

// The listing of one sign-in, without a source.
protocol::SignIn Describe(const InstalledTest& installed, std::string_view system,
                          const protocol::SignInSpec& sign_in);

// Every agent_env entry of every sign-in as NAME=value, sorted.
std::vector<std::string> AgentEnv(std::span<const protocol::SignInSpec> sign_ins);

// The block added to an agent's prompt that lists the sign-ins the owner can
// run from the chat; empty text when there are none.
std::string AgentNote(std::span<const protocol::SignInSpec> sign_ins, const InstalledTest& installed);

}  // namespace vorn::signins
