#include "cmd/vorn/app_resources.h"

#include "internal/base/files.h"
#include "internal/runner/macapp/macapp.h"

namespace vorn::cmd {

base::Status RefreshAppResources() {
  VORN_ASSIGN_OR_RETURN(const std::string exe, base::ExecutablePath());
  const std::string bundle = macapp::BundleOf(exe);
  if (bundle.empty()) return base::Ok();
  VORN_RETURN_IF_ERROR(macapp::Install(bundle, exe));
  return base::Ok();
}

}  // namespace vorn::cmd
