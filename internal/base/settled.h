// Whether files have settled enough for an answer kept behind their
// stamps (FileStamps in files.h).
#pragma once

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace vorn::base {

// Whether every path that can be stat'ed was last modified more than age
// ago. The file system's clock is coarse: a file changed again, keeping its
// size, within one tick of a stamp keeps that stamp, so an answer is kept
// behind FileStamps only once its files have settled.
bool FilesSettled(const std::vector<std::string>& paths, Duration age = std::chrono::seconds(2));

}  // namespace vorn::base
