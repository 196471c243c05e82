// Process-tree tests over one sample's parent map, shared by the summary
// and by closing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "internal/runner/sysload/probes.h"

namespace vorn::sysload {

// pid -> ppid of every process of the sample.
std::map<int64_t, int64_t> ParentsOf(const std::vector<Proc>& procs);

// Whether a process descends from (or is) one of the roots. Walks stop after
// 64 steps; answers are memoised.
class Tree {
 public:
  Tree(const std::map<int64_t, int64_t>& parents, const std::set<int64_t>& roots);
  bool Contains(int64_t pid);

 private:
  const std::map<int64_t, int64_t>& parents_;
  std::unordered_map<int64_t, bool> memo_;
};

// The runner's ancestors: from its parent upwards while the id is at least
// 2, at most 64 steps.
std::set<int64_t> Ancestors(const std::map<int64_t, int64_t>& parents, int64_t self);

// The roots of another vorn's tree: every process named exactly "vorn"
// other than the runner.
std::set<int64_t> OtherVorns(const std::vector<Proc>& procs, int64_t self);

}  // namespace vorn::sysload
