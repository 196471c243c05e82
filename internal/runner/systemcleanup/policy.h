// A project's clean-up policy as its delivery pipeline states it.
#pragma once

#include "internal/protocol/plugin_records.h"
#include "internal/runner/systemcleanup/records.h"

namespace vorn::systemcleanup {

// The section field by field; keys it leaves out count as false or 0, so a
// section gives only what it names (a cutoff below 1 hour means 24 hours).
Policy PolicyFromPipeline(const protocol::PipelineCleanup& cleanup);

}  // namespace vorn::systemcleanup
