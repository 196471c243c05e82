// Local web sites in job folders: programs listening on a TCP port of this
// machine, reachable through the loopback address, whose working folder
// lies in a job's folder under the worktree root. Found through the /proc
// tree where the system has one, else with `lsof`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/sysload/procfs.h"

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

// Listeners read through a /proc tree: the listening sockets of net/tcp and
// net/tcp6, matched through their socket descriptors to the processes that
// hold them, looking only at processes whose working folder passes accept.
// The processes are walked only when a listening socket opened since the
// last call, or a holder found then ended or changed folder: a machine
// whose listeners stay put or only close costs one question to the kernel
// per call. Not safe for concurrent use.
class ProcListeners {
 public:
  using Accept = std::function<bool(const std::string&)>;
  ProcListeners(std::string proc_root, Accept accept);
  std::vector<Listener> Find();

 private:
  struct Held {
    int64_t pid = 0;
    sysload::TCPListener socket;
    Listener listener;
  };
  std::vector<Held> Walk(const std::vector<sysload::TCPListener>& sockets) const;

  const std::string root_;
  const Accept accept_;
  std::optional<std::vector<sysload::TCPListener>> sockets_;  // of the last call, by inode
  std::vector<Held> held_;                                    // their holders in accepted folders
};

// The runner's sites function for the worktree root: FindSites's rules,
// with the listeners read through the machine's /proc tree (proc) where it
// has one. While the root holds no job folder it finds nothing and reads
// no process, from one stat of the root.
std::function<std::vector<protocol::PreviewSite>(const base::Context&)> SiteFinder(std::string root);
std::function<std::vector<protocol::PreviewSite>(const base::Context&)> SiteFinder(std::string root, std::string proc);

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
