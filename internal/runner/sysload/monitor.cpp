/*
 * Turns successive process samples into machine-load figures. Each sampling step reads the
 * machine, finds which processes run inside job folders, sums the CPU time used since the last
 * good sample and stores the result under mu_. Readers copy that result and judge the copy against
 * the limits in force at that moment. CPU figures need two good samples, so each good sample is
 * kept as the base for the next. The free functions that judge, match paths and shape text hold no
 * state.
 */
#include "internal/runner/sysload/monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/periodic/periodic.h"
#include "internal/runner/sysload/tables.h"
#include "internal/runner/sysload/tree.h"

namespace vorn::sysload {
namespace {

constexpr auto kEvery = std::chrono::seconds(5);
constexpr auto kCloseShown = std::chrono::minutes(2);
// Machine CPU readings averaged for a snapshot: a lone 90 between two zeros shows as 30.
constexpr size_t kHistory = 3;
constexpr size_t kMaxPrograms = 8;
constexpr size_t kMaxSessionPrograms = 100;
constexpr size_t kMaxPids = 12;
// A rebuilt folder cache serves the sample that rebuilt it and the two after it.
constexpr int kCacheRounds = 3;
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;

// One heavy-program group being summed, with its member processes (cpu set
// to the CPU time used since the previous sample).
struct Group {
  protocol::LoadProcess load;
  // Add sums the same amounts into load.cpu_percent, but the ranking and the listed figure are
  // taken from this field.
  double cpu = 0;  // unrounded
  std::vector<Proc> heaviest;
};

struct Summary {
  double machine_cpu = 0;
  double own_cpu = 0;
  int64_t own_memory = 0;
  std::vector<protocol::LoadProcess> processes;
  std::vector<protocol::LoadProcess> sessions;
  std::set<std::string> busy_jobs;  // of every session program, none left out
};

using Key = std::pair<std::string, std::string>;  // shortened name, job id

// Count, CPU and memory cover each member passed in, while pids stops at kMaxPids: 20 members give
// a count of 20 and 12 pids. With keep_pid false the list is set but stays empty.
void Add(protocol::LoadProcess& g, const Proc& p, double cpu, bool keep_pid) {
  if (!g.pids) g.pids.emplace();
  g.count++;
  g.cpu_percent += cpu;
  g.memory += p.rss;
  if (keep_pid && g.pids->size() < kMaxPids) g.pids->push_back(p.pid);
}

// The pids of a program's members with the most resident memory.
std::vector<int64_t> HeaviestPids(std::vector<Proc> members) {
  // Equal sizes fall back to the lower pid, so the result does not depend on the order of the
  // sample.
  std::sort(members.begin(), members.end(),
            [](const Proc& a, const Proc& b) { return a.rss != b.rss ? a.rss > b.rss : a.pid < b.pid; });
  std::vector<int64_t> pids;
  for (size_t i = 0; i < members.size() && i < kMaxPids; ++i) pids.push_back(members[i].pid);
  return pids;
}

// Walks next once and books each process as the runner's own use, as a session program, as a heavy
// program, or as both of the latter. When prev and next are the same sample the interval is 0 and
// the CPU figures come out as 0, but busy_jobs is still filled.
Summary Summarize(const Self& self, const std::set<int64_t>& groups, const std::map<int64_t, std::string>& sessions,
                  const Sample& prev, const Sample& next) {
  Summary sum;
  const int64_t interval = (next.at.UnixNano() - prev.at.UnixNano());
  std::map<int64_t, base::Duration> before;
  for (const Proc& p : prev.procs) before[p.pid] = p.cpu;
  const std::map<int64_t, int64_t> parents = ParentsOf(next.procs);
  Tree own(parents, {self.pid});
  Tree others(parents, OtherVorns(next.procs, self.pid));
  const std::set<int64_t> ancestors = Ancestors(parents, self.pid);

  int64_t total = 0;
  std::map<Key, protocol::LoadProcess> programs;
  std::map<Key, Group> heavy;
  for (const Proc& p : next.procs) {
    base::Duration delta(0);
    // A pid absent from prev counts as 0. So does one whose CPU time went down, as happens when
    // the number was reused, which keeps negative use out of the sums.
    if (auto it = before.find(p.pid); it != before.end() && p.cpu >= it->second) delta = p.cpu - it->second;
    // Percent of one CPU, not of the machine: 5 s used over 5 s is 100, and a process busy on two
    // CPUs reaches 200.
    const double cpu = interval > 0 ? static_cast<double>(delta.count()) * 100 / static_cast<double>(interval) : 0;
    // Added before the filters below, because the fallback machine figure must include other
    // users' processes too.
    total += delta.count();
    // The group test catches agent processes whose parent is no longer below the runner.
    if (own.Contains(p.pid) || groups.contains(p.pgid)) {
      sum.own_cpu += cpu;
      sum.own_memory += p.rss;
      continue;
    }
    if (p.uid != self.uid || p.name.empty() || IsAgent(p.name) || others.Contains(p.pid) || Protected(p)) continue;
    const auto job = sessions.find(p.pid);
    // This comes before the ancestor and memory tests, so an ancestor of the runner working in a
    // job folder is listed as a session program though not as a heavy one.
    if (job != sessions.end() && !IsShell(p.name)) {
      sum.busy_jobs.insert(job->second);
      const Key key{Shorten(p.name), job->second};
      auto [it, fresh] = programs.try_emplace(key);
      if (fresh) it->second = {.name = key.first, .job_id = key.second};
      Add(it->second, p, cpu, true);
    }
    if (p.pid <= 1 || p.rss <= 0 || ancestors.contains(p.pid)) continue;
    // Programs outside job folders share the empty job id, so node in job_a and node elsewhere are
    // ranked as separate entries.
    const Key key{Shorten(p.name), job != sessions.end() ? job->second : ""};
    auto [it, fresh] = heavy.try_emplace(key);
    if (fresh) it->second.load = {.name = key.first, .job_id = key.second};
    Add(it->second.load, p, cpu, false);
    it->second.cpu += cpu;
    Proc member = p;
    member.cpu = delta;
    it->second.heaviest.push_back(std::move(member));
  }
  const base::Duration busy = next.cpu_busy - prev.cpu_busy, all = next.cpu_total - prev.cpu_total;
  // With an earlier total of 0 the differences would span the counter's whole value instead of the
  // interval, so the process times are used instead.
  if (prev.cpu_total.count() > 0 && all.count() > 0 && busy.count() >= 0) {
    // The machine's own count also holds the processes that came and went
    // between the samples.
    sum.machine_cpu =
        std::clamp(static_cast<double>(busy.count()) * 100 / static_cast<double>(all.count()), 0.0, 100.0);
  } else if (interval > 0 && self.cpus > 0) {
    // 5 s of process time over 5 s on 2 CPUs gives 50.
    sum.machine_cpu =
        std::clamp(static_cast<double>(total) * 100 / (static_cast<double>(interval) * self.cpus), 0.0, 100.0);
  }
  for (auto& [key, g] : programs) {  // the map's order: name, then job
    // The cut limits the list only; busy_jobs was filled in the loop above and keeps the jobs of
    // programs dropped here.
    if (sum.sessions.size() == kMaxSessionPrograms) break;
    g.cpu_percent = Round1(g.cpu_percent);
    sum.sessions.push_back(std::move(g));
  }
  // The larger of the memory share and the CPU share of the whole machine. A group with 4 of 16
  // GiB and one full CPU of 8 weighs max(0.25, 0.125) = 0.25. An unknown memory total or CPU count
  // leaves its share out.
  auto weight = [&](const Group& g) {
    double w = next.mem_total >= 1 ? static_cast<double>(g.load.memory) / static_cast<double>(next.mem_total) : 0;
    if (self.cpus >= 1) w = std::max(w, g.cpu / (100.0 * static_cast<double>(self.cpus)));
    return w;
  };
  std::vector<Group*> order;
  // The pointers stay valid because heavy gains and loses no entry from here on.
  for (auto& [key, g] : heavy) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(), [&](const Group* a, const Group* b) {
    const double wa = weight(*a), wb = weight(*b);
    if (wa != wb) return wa > wb;
    return std::tie(a->load.name, a->load.job_id) < std::tie(b->load.name, b->load.job_id);
  });
  for (size_t i = 0; i < order.size() && i < kMaxPrograms; ++i) {
    protocol::LoadProcess p = order[i]->load;
    // Add kept no pids for heavy groups, since the first twelve met need not be the largest; they
    // are picked here from the full member list.
    p.pids = HeaviestPids(order[i]->heaviest);
    p.cpu_percent = Round1(order[i]->cpu);
    sum.processes.push_back(std::move(p));
  }
  return sum;
}

}  // namespace

Self Self::Current() {
  // sysconf gives -1 on failure; falling back to 1 keeps the CPU share computable.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return {.pid = ::getpid(), .uid = ::getuid(), .cpus = cpus > 0 ? cpus : 1};
}

Monitor::Monitor(GroupReader groups, localconfig::LoadLimits limits, std::string worktrees)
    : Monitor(Probes{.groups = std::move(groups)}, limits, std::move(worktrees), Self::Current()) {}

// Only the clock's address is kept, so the clock must outlive the monitor.
Monitor::Monitor(Probes probes, localconfig::LoadLimits limits, std::string worktrees, Self self,
                 const base::Clock& clock)
    : probes_(std::move(probes)), worktrees_(std::move(worktrees)), self_(self), clock_(&clock), limits_(limits) {}

base::Status Monitor::Run(const base::Context& ctx) {
  return periodic::Run(ctx, base::Duration(0), kEvery, [this](const base::Context&) { Sample(); });
}

// Maps pids to job ids, asking for the working folder only of pids not yet in known_. The regular
// rebuild is what notices a process that has since moved to another folder.
std::map<int64_t, std::string> Monitor::SessionsOf(const sysload::Sample& s) {
  if (!probes_.cwds || worktrees_.empty()) return {};
  if (probes_.folders && !probes_.folders(worktrees_)) {
    known_.reset();  // asked afresh once a folder appears
    return {};
  }
  if (!known_ || ++known_age_ >= kCacheRounds) {
    known_.emplace();
    known_age_ = 0;
  }
  std::set<int64_t> candidates;
  std::vector<int64_t> ask;
  for (const Proc& p : s.procs) {
    if (p.uid != self_.uid || p.pid <= 1 || p.pid == self_.pid) continue;
    candidates.insert(p.pid);
    if (!known_->contains(p.pid)) ask.push_back(p.pid);
  }
  if (!ask.empty()) {
    const std::map<int64_t, std::string> answers = probes_.cwds(ask);
    // A pid without an answer is stored with an empty folder, which JobOfDir maps to no job. It is
    // therefore not asked about again until the next rebuild.
    for (int64_t pid : ask) {
      auto it = answers.find(pid);
      (*known_)[pid] = it != answers.end() ? it->second : "";
    }
  }
  std::map<int64_t, std::string> sessions;
  for (auto it = known_->begin(); it != known_->end();) {
    // Dropping pids that left the sample keeps a later process with the same number from
    // inheriting the old folder.
    if (!candidates.contains(it->first)) {
      it = known_->erase(it);
      continue;
    }
    if (std::string job = JobOfDir(worktrees_, it->second); !job.empty()) sessions[it->first] = std::move(job);
    ++it;
  }
  return sessions;
}

void Monitor::Sample() {
  base::Result<sysload::Sample> next = probes_.read();
  // prev_ stays as it was, so the next good sample measures over the longer gap, and latest_ is
  // only hidden by failed_.
  if (!next) {
    std::lock_guard lock(mu_);
    failed_ = true;
    return;
  }
  const std::set<int64_t> groups = probes_.groups ? probes_.groups() : std::set<int64_t>{};
  const std::map<int64_t, std::string> sessions = SessionsOf(*next);
  std::lock_guard lock(mu_);
  failed_ = false;
  // The new sample becomes the base for the next step and the old one moves out. now points into
  // prev_, so it may be used only while the lock is held.
  std::optional<sysload::Sample> prev = std::exchange(prev_, std::move(*next));
  const sysload::Sample& now = *prev_;
  // The first sample has no CPU figures yet, but who uses which folder it
  // tells at once.
  Summary sum = Summarize(self_, groups, sessions, prev ? *prev : now, now);
  folders_ = FolderUse{.sampled_at = now.at.UTC(), .jobs = std::move(sum.busy_jobs)};
  if (!prev) return;
  history_.push_back(sum.machine_cpu);
  if (history_.size() > kHistory) history_.erase(history_.begin());
  // Divides by the readings present, so the first snapshots average one or two. Readings of 30, 60
  // and 90 give 60; a following 0 pushes out the 30 and gives 50.
  double mean = 0;
  for (double v : history_) mean += v;
  mean /= static_cast<double>(history_.size());
  latest_ = protocol::RunnerLoad{.cpus = self_.cpus,
                                 .cpu_percent = Round1(mean),
                                 .memory_total = now.mem_total,
                                 .memory_available = now.mem_available,
                                 .vorn_cpu_percent = Round1(sum.own_cpu),
                                 .vorn_memory = sum.own_memory,
                                 .processes = std::move(sum.processes),
                                 .session_programs = std::move(sum.sessions),
                                 .sampled_at = now.at.UTC()};
}

// The limits are applied to the copy, never to latest_, so a SetLimits call shows in the next
// snapshot without waiting for a sample.
std::optional<protocol::RunnerLoad> Monitor::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!latest_ || failed_) return std::nullopt;
  protocol::RunnerLoad load = *latest_;
  if (last_close_ && clock_->Now().UnixNano() - last_close_->at.UnixNano() < base::Duration(kCloseShown).count()) {
    load.last_close = *last_close_;
  }
  Judge(load, limits_);
  return load;
}

std::optional<FolderUse> Monitor::Folders() const {
  std::lock_guard lock(mu_);
  if (failed_) return std::nullopt;
  return folders_;
}

void Monitor::SetLimits(localconfig::LoadLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

// Old verdicts are cleared first, so a reused load cannot keep a stale reason. A limit of 0 or
// less switches off its own test; off switches off both and leaves the reported limits at 0.
void Judge(protocol::RunnerLoad& load, const localconfig::LoadLimits& limits) {
  load.loaded = false;
  load.reason.clear();
  load.cpu_limit = 0;
  load.memory_limit = 0;
  if (limits.off) return;
  load.cpu_limit = limits.cpu_percent;
  load.memory_limit = limits.memory_percent;
  std::vector<std::string> reasons;
  if (limits.cpu_percent > 0 && load.cpu_percent >= limits.cpu_percent) {
    reasons.push_back(fmt::format("the CPUs are {:.0f}% busy (limit {}%)", load.cpu_percent, limits.cpu_percent));
  }
  const double used = MemoryUsedPercent(load);
  // Reaching the limit is enough. With 1.1 of 16 GiB available, 14.9 / 16 rounds to 93.1, which
  // trips a limit of 90.
  if (limits.memory_percent > 0 && load.memory_total > 0 && used >= limits.memory_percent) {
    reasons.push_back(fmt::format("{:.0f}% of the memory is in use, {} free (limit {}%)", used,
                                  FormatBytes(load.memory_available), limits.memory_percent));
  }
  if (reasons.empty()) return;
  load.loaded = true;
  // Only the two tests above add reasons, so two is the most there can be.
  load.reason = reasons.size() == 1 ? reasons[0] : reasons[0] + " and " + reasons[1];
}

double MemoryUsedPercent(const protocol::RunnerLoad& load) {
  if (load.memory_total <= 0) return 0;
  return Round1(100.0 * static_cast<double>(load.memory_total - load.memory_available) /
                static_cast<double>(load.memory_total));
}

namespace {

// The path's elements after lexical cleaning ("." and empty elements
// dropped, ".." taking back the element before it); absolute paths start
// with "/".
std::vector<std::string_view> Elements(std::string_view path) {
  // The elements are views into path, so its characters must outlive the result.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  size_t i = 0;
  // After a trailing slash i equals the size; substr then yields an empty element, which is
  // dropped.
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view e = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (e == "..") {
      // "/a/../b" becomes "/", "b"; "/../a" stays at the root; "../../a" keeps both steps up, as
      // there is nothing to take back.
      if (!out.empty() && out.back() != ".." && out.back() != "/") {
        out.pop_back();
      } else if (out.empty() || out.back() == "..") {
        out.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

// Compares whole elements, so "/wx/job_a" is not below "/w". The match is on text alone and does
// not resolve symbolic links.
std::string JobOfDir(std::string_view root, std::string_view folder) {
  if (root.empty() || folder.empty()) return "";
  const std::vector<std::string_view> r = Elements(root), f = Elements(folder);
  if (f.size() <= r.size() || !std::equal(r.begin(), r.end(), f.begin())) return "";
  // Matters for relative roots: "." cleans to no elements, so "../a" would otherwise yield ".." as
  // a job.
  return f[r.size()] == ".." ? "" : std::string(f[r.size()]);
}

std::string FormatBytes(int64_t bytes) {
  // Whole division rounds down, so one byte short of a GiB reads "1023 MB".
  if (bytes < kGiB) return fmt::format("{} MB", bytes / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

// For 89.95 this is floor(900) / 10 = 90. Negative halves also go up: -0.25 gives -0.2.
double Round1(double x) { return std::floor(x * 10 + 0.5) / 10; }

std::string Shorten(std::string_view name) {
  size_t runes = 0, cut = 0;
  for (size_t i = 0; i < name.size(); ++runes) {
    // Remembers the byte offset at which the 60th character starts, so the cut never splits a
    // character. Longer names that agree in their first 59 characters end up with the same key.
    if (runes == 59) cut = i;
    i += base::DecodeRune(name.substr(i)).second;
  }
  if (runes <= 60) return std::string(name);
  return std::string(name.substr(0, cut)) + "…";
}

}  // namespace vorn::sysload
