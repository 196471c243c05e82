// What machine set-up reads and writes in runner.json: the project settings
// the console's machine page shows and changes, the plugin policy and the
// attached sign-in plugins.
//
// Readers load the file afresh on every call and turn an unreadable file
// into empty results. Writers go through localconfig::Update (one lock over
// read, change and save), return load and save errors unchanged, and refuse
// a project runner.json does not list with "<project> is not a project on
// this machine", leaving the file untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/protocol/machine_page.h"
#include "internal/protocol/plugin_records.h"
#include "internal/protocol/setup.h"

namespace vorn::cmd {

class MachineSettings {
 public:
  // config_path: runner.json; user_home: where named Claude Code accounts
  // live (empty: the user's home folder).
  explicit MachineSettings(std::string config_path, std::string user_home = "")
      : path_(std::move(config_path)), user_home_(std::move(user_home)) {}

  std::vector<protocol::ProjectPath> ProjectPaths() const;
  std::vector<protocol::ProjectReviewSteps> ProjectReviewSteps() const;
  std::vector<protocol::ProjectAutoFixes> ProjectAutoFixes() const;
  std::vector<protocol::ProjectPipeline> ProjectPipelines() const;
  // The digest of the stored policy; "" when none is stored.
  std::string PluginPolicyDigest() const;
  // The attached sign-in plugins the policy in force allows, in stored order.
  std::vector<protocol::PluginManifest> AttachedSignIns() const;
  // The built-in sign-ins, those of the sign-ins folder, then the attached
  // plugins'; each one skipped is logged.
  std::vector<protocol::SignInSpec> SignInPlugins(const std::string& sign_ins_dir, const base::Logger& log) const;

  base::Status SetProjectReviewSteps(const std::string& project, const std::vector<std::string>& steps) const;
  base::Status SetProjectAutoFixes(const std::string& project, const std::vector<std::string>& fixes) const;
  base::Status SetProjectRepositories(const std::string& project, const std::vector<std::string>& repositories) const;
  // A non-empty account must be a named Claude Code account of this machine.
  base::Status SetProjectAgentAccount(const std::string& project, const std::string& agent,
                                      const std::string& account) const;
  base::Status SetProjectPipeline(const std::string& project,
                                  const std::optional<protocol::PluginManifest>& manifest) const;
  base::Status EnableAgentUsage(const std::string& agent) const;
  // Saves the policy in its normal form.
  base::Status SetPluginPolicy(const protocol::PluginPolicy& policy) const;
  // With a manifest: attaches it in place of any with the same sign-in id;
  // without: detaches every plugin with sign_in's id.
  base::Status SetSignInPlugin(const std::optional<protocol::PluginManifest>& manifest,
                               const std::string& sign_in) const;

 private:
  std::string path_;
  std::string user_home_;
};

}  // namespace vorn::cmd
