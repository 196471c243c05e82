// The app bundle's resources, kept current by the entry on every run.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vorn::cmd {

// When the running executable lies inside an app bundle, rewrites the
// bundle's sealed files whose bytes differ (and nothing else); outside a
// bundle it does nothing. The entry ends the run when this fails.
base::Status RefreshAppResources();

}  // namespace vorn::cmd
