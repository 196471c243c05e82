#include "internal/runner/workspace/git.h"

#include "internal/base/context.h"

namespace vorn::workspace {

base::Result<std::string> Git(const std::string& folder, const gitx::Args& args) {
  return gitx::Run(base::Background(), folder, args);
}

base::Result<std::string> CurrentBranch(const std::string& folder) {
  return Git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
}

}  // namespace vorn::workspace
