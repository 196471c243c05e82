#include "cmd/vorn/app_resources.h"

#include <unistd.h>

#include <climits>

#include "internal/runner/macapp/macapp.h"

namespace vorn::cmd {

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Failf("cannot find executable path");
  return std::string(buf, n);
}

base::Status RefreshAppResources() {
  VORN_ASSIGN_OR_RETURN(const std::string exe, ExecutablePath());
  const std::string bundle = macapp::BundleOf(exe);
  if (bundle.empty()) return base::Ok();
  VORN_RETURN_IF_ERROR(macapp::Install(bundle, exe));
  return base::Ok();
}

}  // namespace vorn::cmd
