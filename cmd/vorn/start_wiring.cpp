// What this build's `vorn start` runs with. The job engine and every
// optional service are wired in here, one line each, as their packages land.
#include "cmd/vorn/start.h"

namespace vorn::cmd {

StartOptions DefaultStartOptions() {
  StartOptions options;
  // options.engine = <the job engine's factory over EngineParts>;
  // options.services.<service> = <its factory over Runtime>;
  // options.readiness_check = <the machine's readiness checks>;
  // options.install_skills = <the runner's own agent skill>;
  return options;
}

}  // namespace vorn::cmd
