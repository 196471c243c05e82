// Local web sites in job folders: programs listening on a TCP port of this
// machine, reachable through the loopback address, whose working folder
// lies in a job's folder under the worktree root. Found with `lsof`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"

namespace vorn::preview {

// One listening socket.
struct Listener {
  int port = 0;
  bool local = false;  // reachable through the loopback address
  std::string command;
  std::string dir;  // the program's working folder
  bool operator==(const Listener&) const = default;
};

// A listener as `lsof` lists it, with its process id.
struct LsofListener {
  Listener listener;
  std::string pid;
  bool operator==(const LsofListener&) const = default;
};

// The sites under root, ordered by job and port; empty when none is found
// or `lsof` cannot run. Never fails.
std::vector<protocol::PreviewSite> FindSites(const base::Context& ctx, const std::string& root);

// The listeners whose working folder passes accept; both `lsof` runs share
// one 2 s limit.
base::Result<std::vector<Listener>> Listeners(const base::Context& ctx,
                                              const std::function<bool(const std::string&)>& accept);

std::vector<LsofListener> ParseLsofListen(std::string_view out);
std::map<std::string, std::string> ParseLsofCwd(std::string_view out);
// Whether an IP address (without brackets) is loopback or unspecified.
bool LocalAddress(std::string_view ip);
// The job whose folder holds folder: its first element below root when that
// begins with "job_"; "" otherwise.
std::string JobOf(const std::string& root, const std::string& folder);
// One site per job and port of the local listeners, by job then port.
std::vector<protocol::PreviewSite> SitesIn(const std::string& root, const std::vector<Listener>& listeners);

}  // namespace vorn::preview
