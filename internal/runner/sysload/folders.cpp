/*
 * Answers whether a folder has an accepted subfolder, rescanning it unless its stamp equals the
 * one kept with the last answer.
 */
#include "internal/runner/sysload/folders.h"

#include <filesystem>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/settled.h"
#include "internal/runner/sysload/probes.h"

namespace vorn::sysload {

bool Subfolders::Any(const std::string& folder, const std::function<bool(const std::string&)>& accept) {
  // Taken before the scan, so a change made during it shows as a different stamp next time.
  std::string stamp = base::FileStamps({folder});
  if (folder == folder_ && !stamp_.empty() && stamp == stamp_) return any_;
  any_ = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (accept(it->path().string()) && it->is_directory(type_ec)) {
      any_ = true;
      break;
    }
  }
  folder_ = folder;
  // An empty stamp marks the answer as not reusable, which forces a scan on the next call.
  stamp_ = base::FilesSettled({folder}) ? std::move(stamp) : "";
  return any_;
}

FolderTest DefaultFolderTest() {
  // Asked only from the sampling task.
  auto folders = std::make_shared<Subfolders>();
  // Hidden folders are the runner's own (its records under the root), never a job's.
  return [folders](const std::string& root) {
    return folders->Any(root, [](const std::string& path) {
      return !std::filesystem::path(path).filename().string().starts_with('.');
    });
  };
}

}  // namespace vorn::sysload
