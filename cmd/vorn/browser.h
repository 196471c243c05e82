// Opening an address in the owner's browser.
#pragma once

#include <string_view>

namespace vorn::cmd {

// Opens address in the browser with the program `open`, without waiting
// for it. Does nothing when RUNNER_NO_BROWSER is set to a non-empty value,
// and ignores a failure to start. `open` hands the address over and ends at
// once; one that hangs is stopped after a few seconds, or when the program
// ends.
void OpenURL(std::string_view address);

}  // namespace vorn::cmd
