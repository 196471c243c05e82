/*
 * Answers questions about process ancestry by walking pid-to-parent links upwards, with a step
 * limit that ends walks through loops in the data. The roots from OtherVorns fit the Tree
 * constructor, and Tree keeps a reference to the parent map, so that map must outlive it.
 */
#include "internal/runner/sysload/tree.h"

namespace vorn::sysload {
namespace {
constexpr int kMaxSteps = 64;
}  // namespace

std::map<int64_t, int64_t> ParentsOf(const std::vector<Proc>& procs) {
  std::map<int64_t, int64_t> parents;
  for (const Proc& p : procs) parents[p.pid] = p.ppid;
  return parents;
}

Tree::Tree(const std::map<int64_t, int64_t>& parents, const std::set<int64_t>& roots) : parents_(parents) {
  // Roots start out answered true, so Contains needs no separate root test.
  for (int64_t r : roots) memo_[r] = true;
}

bool Tree::Contains(int64_t pid) {
  // Walk up until an answered process, then memoise the answer for the
  // whole chain walked.
  std::vector<int64_t> chain;
  bool answer = false;
  int64_t cur = pid;
  for (int steps = 0;; ++steps) {
    if (auto it = memo_.find(cur); it != memo_.end()) {
      answer = it->second;
      break;
    }
    chain.push_back(cur);
    auto parent = parents_.find(cur);
    // An unknown parent, a pid of 1 or below, a self-parent or the 64th step ends the walk with
    // answer still false.
    if (parent == parents_.end() || cur <= 1 || parent->second == cur || steps >= kMaxSteps - 1) break;
    cur = parent->second;
  }
  for (int64_t p : chain) memo_[p] = answer;
  return answer;
}

std::set<int64_t> Ancestors(const std::map<int64_t, int64_t>& parents, int64_t self) {
  std::set<int64_t> seen;
  auto it = parents.find(self);
  if (it == parents.end()) return seen;
  int64_t cur = it->second;
  // The test on seen also ends the walk when the links form a loop.
  for (int steps = 0; cur >= 2 && steps < kMaxSteps && !seen.contains(cur); ++steps) {
    seen.insert(cur);
    auto next = parents.find(cur);
    if (next == parents.end()) break;
    cur = next->second;
  }
  return seen;
}

std::set<int64_t> OtherVorns(const std::vector<Proc>& procs, int64_t self) {
  std::set<int64_t> roots;
  for (const Proc& p : procs) {
    if (p.name == "vorn" && p.pid != self) roots.insert(p.pid);
  }
  return roots;
}

}  // namespace vorn::sysload
