// Attachments of a job's messages, made readable for the agent: pictures
// written as files and linked ZIP archives unpacked, all inside the notes
// folder's "attachments" folder of the job's worktree (which git ignores).
//
// Every file operation goes through a confined handle on the worktree, so a
// link the agent left in the notes folder cannot send a write elsewhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/job.h"

namespace vorn::attachments {

// The attachments folder, relative to the worktree.
inline constexpr std::string_view kFolder = ".vorn/attachments";

inline constexpr std::string_view kNoDownloads = "ZIP downloads are unavailable on this runner";
inline constexpr std::string_view kImagesFailed = "could not save the images for the agent: ";

struct SavedImages {
  std::vector<std::string> paths;  // written before any failure, in order
  base::Status status;             // the first failure; later pictures are not written
};

// Writes each picture as <worktree>/.vorn/attachments/image_<id><ext>, mode
// 0600. No pictures: nothing is created.
SavedImages SaveImages(const std::string& worktree, const std::vector<protocol::Image>& images);

struct Attached {
  std::vector<std::string> paths;  // what the agent gets; possibly fewer than the pictures
  std::string error;               // the "error" event to emit; empty when all were saved
};

// SaveImages for an agent turn: the turn goes on with what was written.
Attached Attach(const std::string& worktree, const std::vector<protocol::Image>& images);

struct SavedArchive {
  std::string folder;  // absolute: the worktree joined with the folder's place in it
  int files = 0;
};

// Checks the ZIP, then unpacks it into a fresh 0700 folder archive_<id> of
// the attachments folder. A failure after the folder was made removes it.
base::Result<SavedArchive> SaveArchive(const base::Context& ctx, const std::string& worktree, std::string_view zip);

// The ZIP bytes of an archive attached to the job; null when this runner
// cannot download.
using DownloadFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& job_id, const std::string& archive_id)>;

// Downloads and unpacks every archive the prompt links (each once) and
// replaces its links with a note naming the folder. The first failure ends
// it; archives unpacked before it stay. A prompt without links is returned
// unchanged and needs no download function.
base::Result<std::string> PrepareArchives(const base::Context& ctx, const DownloadFunc& download,
                                          const std::string& job_id, const std::string& worktree,
                                          std::string prompt);

}  // namespace vorn::attachments
