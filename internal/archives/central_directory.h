// The stored names and flags of a ZIP's entries, read straight from its
// central directory. libarchive turns "\" into "/" in the names it reports,
// which would hide names that must be refused; this reader keeps the bytes
// as stored. It reads nothing else: libarchive does all the real work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::archives {

struct StoredEntry {
  std::string name;    // the stored bytes
  uint16_t flags = 0;  // general-purpose flags; bit 0 marks encryption
};

// The entries of the central directory, in order (ZIP64 included).
base::Result<std::vector<StoredEntry>> ReadCentralDirectory(std::string_view zip);

}  // namespace vorn::archives
