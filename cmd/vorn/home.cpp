#include <algorithm>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn/dispatch.h"
#include "internal/base/process.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

constexpr base::Duration kRepairLimit = std::chrono::seconds(120);

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

// Re-points a job worktree's link to its repository, and the repository's
// link back, after the folder moved: git -C <dir> worktree repair.
base::Status RepairWorktree(const std::string& dir) {
  base::ProcessSpec spec;
  spec.argv = {"git", "-C", dir, "worktree", "repair"};
  std::vector<std::string> env = base::FilterEnv(base::CurrentEnviron(), {"GIT_TERMINAL_PROMPT="});
  base::SetEnv(env, "GIT_TERMINAL_PROMPT", "0");
  spec.env = std::move(env);
  spec.timeout = kRepairLimit;
  auto run = base::RunProcess(base::Background(), spec);
  if (!run) return base::Failf("git worktree repair: {}", run.error().Message());
  if (run->timed_out) return base::Failf("git worktree repair: timed out after {}", base::FormatDuration(kRepairLimit));
  if (run->Success()) return base::Ok();
  std::string output = Trim(run->stdout_data + run->stderr_data);
  std::string first_line = output.substr(0, output.find('\n'));
  return base::Failf("git worktree repair: {}", first_line.empty() ? run->StatusText() : Trim(first_line));
}

}  // namespace

void moveLegacyHome(std::ostream& err) {
  paths::LegacyMove m = paths::MoveLegacyHome();
  if (!m.status) err << fmt::format("warning: moving {} to {}: {}\n", m.from, m.to, m.status.error());
  if (!m.moved) return;
  err << fmt::format("moved vorn's folder from {} to {}\n", m.from, m.to);

  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(paths::Join(m.to, "worktrees"), ec)) {
    if (entry.symlink_status(ec).type() == std::filesystem::file_type::directory) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto st = RepairWorktree(paths::Join(paths::Join(m.to, "worktrees"), name)); !st) {
      err << fmt::format("warning: repair worktree {}: {}\n", name, st.error());
    }
  }
  err.flush();
}

}  // namespace vorn::cmd
