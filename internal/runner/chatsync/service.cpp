/*
 * Builds one catalog and hands it out as closures that share its ownership.
 */
#include "internal/runner/chatsync/service.h"

#include "internal/runner/paths/paths.h"

namespace vorn::chatsync {

StartParts ForStart(const std::string& worktree_root, bool paired, Remotes remotes) {
  StartParts p;
  p.catalog = Catalog::New(worktree_root, FileSessions(paths::SessionsDir()), std::move(remotes));
  p.loop = [c = p.catalog](const base::Context& ctx) { return c->Run(ctx); };
  // The config argument is unused because Refresh reads runner.json itself.
  p.set_config = [c = p.catalog](const base::Context&, const localconfig::Config&) { c->Refresh(); };
  if (paired) {
    // An engaged optional with an empty list, even before the first refresh, when Get would give
    // nullopt.
    p.chats = [] { return std::optional<std::vector<protocol::LocalChat>>(std::vector<protocol::LocalChat>{}); };
  } else {
    p.chats = [c = p.catalog] { return c->Get(); };
  }
  p.repos = [c = p.catalog] { return c->Repos(); };
  return p;
}

}  // namespace vorn::chatsync
