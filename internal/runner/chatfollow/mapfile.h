// A JSON object file of records keyed by text, read whole and replaced whole.
#pragma once

#include <stdio.h>

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace vorn::chatfollow {

template <class T>
struct MapFile {
  std::string path;

  // A missing file is an empty map.
  base::Result<std::map<std::string, T>> Load() const {
    auto bytes = base::ReadFile(path);
    if (!bytes) {
      if (base::IsNotExist(bytes.error())) return std::map<std::string, T>{};
      return base::Fail(bytes.error());
    }
    return base::FromJSON<std::map<std::string, T>>(*bytes);
  }

  // Indented by two spaces, written to path + ".tmp" (0600) and renamed over
  // path; no sync.
  base::Status Save(const std::map<std::string, T>& m) const {
    VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSONIndent(m, "  "));
    base::AtomicOptions options;
    options.temp_name = std::filesystem::path(path).filename().string() + ".tmp";
    options.sync_file = false;
    options.sync_dir = false;
    return base::WriteFileAtomic(path, bytes, options);
  }
};

}  // namespace vorn::chatfollow
