// Closing a listed program on the owner's request.
#include <set>

#include <fmt/format.h>

#include "internal/runner/sysload/monitor.h"
#include "internal/runner/sysload/tables.h"
#include "internal/runner/sysload/tree.h"

namespace vorn::sysload {

// Every outcome, refusals included, is kept in last_close_ as well as returned. CloseChecked locks
// mu_ itself, so the lock here is taken only after it has returned.
protocol::CloseResult Monitor::Close(const std::string& name, const std::vector<int64_t>& pids) {
  protocol::CloseResult result{.name = name, .at = clock_->Now().UTC()};
  base::Result<int64_t> closed = CloseChecked(name, pids);
  if (closed) {
    result.closed = *closed;
  } else {
    result.error = closed.error().Message();
    // A partly successful close has both an error and a count; errors without a count leave the
    // field untouched.
    if (const int64_t* n = base::As<int64_t>(closed.error())) result.closed = *n;
  }
  std::lock_guard lock(mu_);
  last_close_ = result;
  return result;
}

// The count closed, or an error that carries the count closed beside it.
base::Result<int64_t> Monitor::CloseChecked(const std::string& name, const std::vector<int64_t>& pids) {
  // The pids are copied out under the lock, so that it is not held while processes are read and
  // signalled.
  std::set<int64_t> listed;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (latest_) {
      for (const auto* list : {&latest_->processes, &latest_->session_programs}) {
        for (const protocol::LoadProcess& p : *list) {
          if (p.name != name) continue;
          found = true;
          if (p.pids) listed.insert(p.pids->begin(), p.pids->end());
        }
      }
    }
  }
  if (!found) return base::Failf("{} is no longer among the programs listed for this machine", name);
  // The listing may be old and a pid reused since, so each one is checked again against a fresh
  // reading.
  base::Result<sysload::Sample> fresh = probes_.read();
  if (!fresh) return base::Fail(base::Wrap(fresh.error(), "could not read the machine's programs"));
  const std::set<int64_t> groups = probes_.groups ? probes_.groups() : std::set<int64_t>{};
  const std::map<int64_t, int64_t> parents = ParentsOf(fresh->procs);
  std::map<int64_t, const Proc*> procs;
  // These pointers refer into fresh->procs, which must stay unchanged while the map is in use.
  for (const Proc& p : fresh->procs) procs[p.pid] = &p;
  Tree own(parents, {self_.pid});
  const std::set<int64_t> ancestors = Ancestors(parents, self_.pid);

  int64_t closed = 0;
  std::vector<std::string> problems;
  for (int64_t pid : pids) {
    if (!listed.contains(pid)) {
      problems.push_back(fmt::format("{} is not listed", pid));
      continue;
    }
    auto it = procs.find(pid);
    if (it == procs.end()) {  // already gone
      ++closed;
      continue;
    }
    const Proc& p = *it->second;
    // A pid must still have the listed name and the runner's user, and must lie outside the
    // runner's own tree and ancestors.
    if (Shorten(p.name) != name || p.uid != self_.uid || pid <= 1 || own.Contains(pid) || groups.contains(p.pgid) ||
        IsAgent(p.name) || Protected(p) || ancestors.contains(pid)) {
      problems.push_back(fmt::format("{} is no longer {}", pid, name));
      continue;
    }
    if (auto st = probes_.signal(pid); !st) {
      problems.push_back(fmt::format("{}: {}", pid, st.error().Message()));
      continue;
    }
    ++closed;
  }
  // For example, with three pids of which 11 is unlisted and two are signalled, the error reads
  // "not closed: 11 is not listed" and carries 2.
  if (problems.empty()) return closed;
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return base::Fail(base::Error::WithDetail(fmt::format("not closed: {}", joined), closed));
}

}  // namespace vorn::sysload
