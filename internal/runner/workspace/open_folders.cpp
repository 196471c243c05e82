// The built-in open-folder check: no other process of this user may have its
// working folder inside a folder that is about to be moved or removed.
#include <unistd.h>

#include <string_view>

#include "internal/base/process.h"
#include "internal/runner/workspace/folders.h"
#include "internal/runner/workspace/worktrees.h"

namespace vorn::workspace {
namespace {

constexpr auto kLsofLimit = std::chrono::seconds(10);
constexpr std::string_view kFileSystemRoot = "/";

bool Inside(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

base::Status CheckUnused(const base::Context& ctx, const std::string& folder) {
  auto [limited, cancel] = base::WithTimeout(ctx, kLsofLimit);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  auto resolved = RealPath(folder);
  if (!resolved) return base::Fail(resolved.error());

  base::ProcessSpec spec;
  spec.argv = {"lsof", "-a", "-u", std::to_string(::getuid()), "-d", "cwd", "-Fpn"};
  // lsof's own working folder must not be the one it reports.
  spec.dir = std::string(kFileSystemRoot);
  auto res = base::RunProcess(limited, spec);
  if (!res || !res->Success()) {
    return base::Failf("could not inspect open folders; ensure lsof is installed and try again");
  }

  const std::string self = std::to_string(::getpid());
  std::string_view out = res->stdout_data;
  std::string_view pid;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.starts_with('p')) {
      pid = line.substr(1);
    } else if (line.starts_with('n') && pid != self && Inside(line.substr(1), *resolved)) {
      return base::Failf("process {} is using this folder; close it before continuing", pid);
    }
  }
  return base::Ok();
}

}  // namespace vorn::workspace
