// Read-change-write of runner.json under one lock.
#include <filesystem>

#include "internal/base/filelock.h"
#include "internal/base/files.h"
#include "internal/runner/localconfig/config.h"

namespace vorn::localconfig {

base::Result<Config> Update(const std::string& path, const std::function<base::Result<Config>(const Config&)>& change) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // The lock file sits beside path, so the folder must exist first; a bare file name has an empty
  // parent.
  if (!parent.empty()) VORN_RETURN_IF_ERROR(base::MkdirAll(parent, 0700));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kUpdateLockWait);
  auto lock = base::LockFile(ctx, path + ".lock");
  cancel();
  if (!lock) return base::Fail(lock.error());
  // Loading under the lock lets change see what an earlier Update saved; if change fails, Save is
  // not reached and the config stays as it was.
  VORN_ASSIGN_OR_RETURN(Config current, Load(path));
  VORN_ASSIGN_OR_RETURN(Config next, change(current));
  VORN_RETURN_IF_ERROR(Save(path, next));
  return next;
}

}  // namespace vorn::localconfig
