/*
 * Turns the machine's listening TCP sockets into preview sites, one per job and port. SiteFinder
 * chooses the source once, when it builds its function: ProcListeners over a /proc tree, or two
 * lsof runs through Listeners, the first for sockets and the second for the working folders of
 * their processes. Both routes hand Listener records to SitesIn, which filters, removes duplicates
 * and sorts. Each call resolves the root's links first, because the reported folders are resolved
 * paths, and stops early while no job folder exists. The /proc route keeps sockets and holders
 * between calls, so its calls must not overlap.
 */
#include "internal/runner/preview/sites.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/runner/sysload/folders.h"
#include "internal/runner/sysload/monitor.h"

namespace vorn::preview {
namespace {

constexpr auto kScanLimit = std::chrono::seconds(2);

// Splits without a final empty element: "a\n\nb\n" gives "a", "" and "b". The views point into s,
// so its text must outlive them.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

// Runs lsof under ctx: what it printed, and whether it succeeded.
base::Result<base::ProcessResult> Lsof(const base::Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "lsof");
  return base::RunProcess(ctx, {.argv = std::move(args), .kill_grace = base::Duration(0)});
}

// The root with its symbolic links resolved, as the working folders are
// reported; the root as given when that fails.
std::string RealRoot(const std::string& root) {
  std::error_code ec;
  // On failure canonical returns an empty path, so ec decides the result and not the string.
  std::string real = std::filesystem::canonical(root, ec).string();
  return ec ? root : real;
}

// Whether the worktree root holds a job folder.
bool AnyJob(sysload::Subfolders& folders, const std::string& root) {
  return folders.Any(root, [&root](const std::string& path) { return !JobOf(root, path).empty(); });
}

}  // namespace

std::vector<protocol::PreviewSite> FindSites(const base::Context& ctx, const std::string& root) {
  const std::string real = RealRoot(root);
  auto found = Listeners(ctx, [&real](const std::string& dir) { return !JobOf(real, dir).empty(); });
  // A failed scan looks the same to the caller as a machine without sites.
  if (!found) return {};
  return SitesIn(real, *found);
}

base::Result<std::vector<Listener>> Listeners(const base::Context& ctx,
                                              const std::function<bool(const std::string&)>& accept) {
  auto [limited, cancel] = base::WithTimeout(ctx, kScanLimit);
  // -n and -P keep addresses and ports numeric, which the port parser needs; -F prints one field
  // per line, led by its letter.
  VORN_ASSIGN_OR_RETURN(base::ProcessResult listen, Lsof(limited, {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}));
  // A failed run that still printed something is parsed; only failure with no output becomes an
  // error.
  if (!listen.Success() && listen.stdout_data.empty()) return base::Failf("lsof: {}", listen.StatusText());
  const std::vector<LsofListener> parsed = ParseLsofListen(listen.stdout_data);
  // Without this return the second run would get an empty process list.
  if (parsed.empty()) return std::vector<Listener>{};
  std::vector<std::string> pids;
  for (const LsofListener& l : parsed) {
    // A process with several sockets appears once per socket; its id is asked for once.
    if (std::find(pids.begin(), pids.end(), l.pid) == pids.end()) pids.push_back(l.pid);
  }
  std::string list;
  for (const std::string& p : pids) list += (list.empty() ? "" : ",") + p;
  std::map<std::string, std::string> cwds;
  // -a joins the -d and -p conditions; without it lsof lists what matches either one. The exit
  // status is not checked, so the folders printed still count when the run reports failure. If the
  // run cannot be made, cwds stays empty and every listener is dropped below.
  if (auto cwd = Lsof(limited, {"-a", "-d", "cwd", "-p", list, "-Fn"})) cwds = ParseLsofCwd(cwd->stdout_data);
  std::vector<Listener> out;
  for (const LsofListener& l : parsed) {
    auto it = cwds.find(l.pid);
    if (it == cwds.end() || !accept(it->second)) continue;
    Listener kept = l.listener;
    kept.dir = it->second;
    out.push_back(std::move(kept));
  }
  return out;
}

ProcListeners::ProcListeners(std::string proc_root, Accept accept)
    : root_(std::move(proc_root)), accept_(std::move(accept)) {}

std::vector<Listener> ProcListeners::Find() {
  std::vector<sysload::TCPListener> sockets = sysload::ReadListeners(root_);
  // A total order over the fields compared, shared by the sort, std::includes and the binary
  // search, which all rely on the same ordering.
  const auto by_inode = [](const sysload::TCPListener& a, const sysload::TCPListener& b) {
    return std::tie(a.inode, a.port, a.local) < std::tie(b.inode, b.port, b.local);
  };
  std::sort(sockets.begin(), sockets.end(), by_inode);
  // Sockets that only closed need no walk: their holders are dropped. A
  // new socket may belong to any process, and so may a socket whose holder
  // left its folder.
  bool walk = !sockets_ || !std::includes(sockets_->begin(), sockets_->end(), sockets.begin(), sockets.end(), by_inode);
  for (size_t i = 0; !walk && i < held_.size(); ++i) {
    // The stored folder is never empty, since Walk skips processes without one, so a holder whose
    // folder can no longer be read also differs.
    walk = sysload::ProcCwd(root_, held_[i].pid) != held_[i].listener.dir;
  }
  if (walk) {
    held_ = Walk(sockets);
  } else {
    std::erase_if(
        held_, [&](const Held& h) { return !std::binary_search(sockets.begin(), sockets.end(), h.socket, by_inode); });
  }
  // Moved only now, because both branches above still read sockets.
  sockets_ = std::move(sockets);
  std::vector<Listener> out;
  for (const Held& h : held_) out.push_back(h.listener);
  return out;
}

std::vector<ProcListeners::Held> ProcListeners::Walk(const std::vector<sysload::TCPListener>& sockets) const {
  std::vector<Held> out;
  if (sockets.empty()) return out;
  for (int64_t pid : sysload::ProcPids(root_)) {
    const std::string dir = sysload::ProcCwd(root_, pid);
    // The folder is checked before the descriptors are read, so processes outside the accepted
    // folders cost one lookup each.
    if (dir.empty() || !accept_(dir)) continue;
    const std::set<uint64_t> held = sysload::SocketInodes(root_, pid);
    std::string command;
    for (const sysload::TCPListener& s : sockets) {
      if (!held.contains(s.inode)) continue;
      // The name is read at the first matching socket, so a process that holds none of them is not
      // asked for it.
      if (command.empty()) command = sysload::CommandName(root_, pid);
      // A process with two sockets gives two entries, and a socket shared by two accepted
      // processes gives one for each.
      out.push_back(
          {.pid = pid, .socket = s, .listener = {.port = s.port, .local = s.local, .command = command, .dir = dir}});
    }
  }
  return out;
}

std::function<std::vector<protocol::PreviewSite>(const base::Context&)> SiteFinder(std::string root) {
  return SiteFinder(std::move(root), std::string(sysload::kProcRoot));
}

std::function<std::vector<protocol::PreviewSite>(const base::Context&)> SiteFinder(std::string root, std::string proc) {
  // No site can be found while the root holds no job folder: then no
  // program runs and no process is walked.
  if (!base::kLinuxCalls || !sysload::HasProcFS(proc)) {
    // The folder state is behind a shared pointer, so copies of the returned function use the same
    // one and it lasts between calls.
    return [root, jobs = std::make_shared<sysload::Subfolders>()](const base::Context& ctx) {
      if (!AnyJob(*jobs, RealRoot(root))) return std::vector<protocol::PreviewSite>{};
      return FindSites(ctx, root);
    };
  }
  // The listeners of the resolved root, made afresh when it resolves to
  // another folder (the root may be made after the runner starts) and after
  // a time without job folders (what they knew may be stale).
  struct State {
    std::string real;
    std::unique_ptr<ProcListeners> listeners;
    sysload::Subfolders jobs;
  };
  auto state = std::make_shared<State>();
  return [root, proc, state](const base::Context&) {
    std::string real = RealRoot(root);
    if (!AnyJob(state->jobs, real)) {
      state->listeners.reset();
      return std::vector<protocol::PreviewSite>{};
    }
    if (!state->listeners || state->real != real) {
      // real is captured by value because the listeners outlive this call.
      state->listeners =
          std::make_unique<ProcListeners>(proc, [real](const std::string& dir) { return !JobOf(real, dir).empty(); });
      state->real = real;
    }
    return SitesIn(real, state->listeners->Find());
  };
}

// A 'p' line opens a process, and the 'c' and 'n' lines after it belong to it until the next 'p'.
// Other lines and unusable addresses are skipped.
std::vector<LsofListener> ParseLsofListen(std::string_view out) {
  std::vector<LsofListener> listeners;
  std::string pid, command;
  for (std::string_view line : Lines(out)) {
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    switch (line.front()) {
      case 'p':
        pid = value;
        command.clear();
        break;
      case 'c': command = value; break;
      case 'n': {
        // Splits at the last colon, since IPv6 hosts contain colons: "[::1]:3001" gives "[::1]"
        // and "3001".
        const size_t colon = value.rfind(':');
        if (colon == std::string_view::npos) break;
        std::string_view host = value.substr(0, colon), port_text = value.substr(colon + 1);
        int port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars stops at the first character that is no digit, so end must reach the end of
        // the text. "http", "0" and "65536" are all turned down here.
        if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
            port > 65535) {
          break;
        }
        while (host.starts_with('[')) host.remove_prefix(1);
        while (host.ends_with(']')) host.remove_suffix(1);
        // Large enough for either address family; only whether the parse succeeds matters.
        in6_addr probe{};
        const bool ip = ::inet_pton(AF_INET, std::string(host).c_str(), &probe) == 1 ||
                        ::inet_pton(AF_INET6, std::string(host).c_str(), &probe) == 1;
        // Host names are not looked up: "localhost" and the wildcard "*" count as local, any other
        // name does not.
        const bool local = ip ? LocalAddress(host) : host == "localhost" || host == "*";
        listeners.push_back({.listener = {.port = port, .local = local, .command = command}, .pid = pid});
        break;
      }
      default: break;
    }
  }
  return listeners;
}

std::map<std::string, std::string> ParseLsofCwd(std::string_view out) {
  std::map<std::string, std::string> cwds;
  std::string pid;
  for (std::string_view line : Lines(out)) {
    if (line.starts_with('p')) pid = line.substr(1);
    if (line.starts_with('n')) cwds[pid] = line.substr(1);
  }
  return cwds;
}

bool LocalAddress(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return sysload::LocalIPv4(ntohl(v4.s_addr));
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && sysload::LocalIPv6(v6.s6_addr);
}

std::string JobOf(const std::string& root, const std::string& folder) {
  std::string job = sysload::JobOfDir(root, folder);
  return job.size() >= 4 && job.starts_with("job_") ? job : "";
}

std::vector<protocol::PreviewSite> SitesIn(const std::string& root, const std::vector<Listener>& listeners) {
  std::vector<protocol::PreviewSite> sites;
  std::set<std::pair<std::string, int>> kept;
  for (const Listener& l : listeners) {
    std::string job = JobOf(root, l.dir);
    // The insert comes last, so a listener that is not local cannot take the place of a local one
    // on the same port. The first one kept supplies the command.
    if (job.empty() || !l.local || !kept.insert({job, l.port}).second) continue;
    sites.push_back({.job_id = std::move(job), .port = l.port, .command = l.command});
  }
  // Job ids compare as text, so "job_10" comes before "job_2".
  std::sort(sites.begin(), sites.end(),
            [](const auto& a, const auto& b) { return a.job_id != b.job_id ? a.job_id < b.job_id : a.port < b.port; });
  return sites;
}

}  // namespace vorn::preview
