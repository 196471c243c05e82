// The browser opener.
#include "cmd/vorn/browser.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/process.h"

namespace vorn::cmd {
namespace {

// `open` returns as soon as the browser has the address; anything slower
// is a hang, and the whole group it started is stopped.
constexpr base::Duration kOpenLimit = std::chrono::seconds(10);

}  // namespace

void OpenURL(std::string_view address) {
  if (const char* off = std::getenv("RUNNER_NO_BROWSER"); off != nullptr && *off != '\0') return;
  base::ProcessSpec spec;
  spec.argv = {"open", std::string(address)};
  spec.timeout = kOpenLimit;
  spec.kill_grace = std::chrono::seconds(1);
  // Whatever it says is of no use here; keep little of it.
  spec.output_cap = 4096;
  // Nothing to report: the approval address is printed for the owner anyway.
  (void)base::RunProcess(base::Background(), spec);
}

}  // namespace vorn::cmd
