// What `vorn start` takes from the chat catalog, as plain functions: the
// "chats" loop, the settings watcher's refresh and the two snapshots the
// relay session mirrors ("runner.chats" and "runner.repos").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::chatsync {

struct StartParts {
  // Shared with the project approver (Suggestion) and the job engine
  // (the chat importer).
  std::shared_ptr<Catalog> catalog;
  // Runs as the supervised loop "chats".
  std::function<base::Status(const base::Context&)> loop;
  // The settings watcher's reload: a refresh, before it raises the change
  // signal.
  std::function<void(const base::Context&, const localconfig::Config&)> set_config;
  // "runner.chats": on a machine paired for chat encryption always an empty
  // list (chat titles never leave such a machine unsealed).
  std::function<std::optional<std::vector<protocol::LocalChat>>()> chats;
  // "runner.repos".
  std::function<std::optional<protocol::RunnerRepos>()> repos;
};

// A catalog over the runner's sessions folder, and its start parts.
StartParts ForStart(const std::string& worktree_root, bool paired, Remotes remotes);

}  // namespace vorn::chatsync
