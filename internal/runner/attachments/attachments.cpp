/*
 * Turns what came with a job into files under the worktree. Pictures are decoded and written one
 * by one; archives are checked, unpacked into a folder of their own and mentioned in the prompt by
 * path. Both ways start at AttachmentsRoot, whose handle does the writing with relative paths, and
 * absolute paths are built only for the results. Pictures keep what was saved before a failure,
 * while a failing archive ends PrepareArchives with an error.
 */
#include "internal/runner/attachments/attachments.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/archives/root.h"
#include "internal/archives/zip.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/ids/ids.h"

namespace vorn::attachments {
namespace {

namespace fs = std::filesystem;

// Joining with an absolute rel would drop the worktree; the callers pass paths that begin with
// kFolder, which is relative.
std::string Absolute(const std::string& worktree, std::string_view rel) { return (fs::path(worktree) / rel).string(); }

// The worktree with its attachments folder made (0700).
base::Result<archives::Root> AttachmentsRoot(const std::string& worktree) {
  VORN_ASSIGN_OR_RETURN(archives::Root root, archives::Root::Open(worktree));
  VORN_RETURN_IF_ERROR(root.MkdirAll(kFolder, 0700));
  return root;
}

// Decoding and the type check come before the file is created, so a picture refused by either
// leaves nothing on disk. The extension follows from the declared media type, not from the bytes.
base::Result<std::string> SaveImage(const archives::Root& root, const protocol::Image& image) {
  auto bytes = base::Base64Decode(image.data, base::kStdBase64);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "image is not valid base64"));
  std::string_view ext = protocol::ImageExtension(image.media_type);
  if (ext.empty()) return base::Failf("{} is not a supported image type", base::GoQuote(image.media_type));
  std::string rel = fmt::format("{}/{}{}", kFolder, ids::New("image"), ext);
  VORN_ASSIGN_OR_RETURN(archives::File file, root.CreateExclusive(rel, 0600));
  VORN_RETURN_IF_ERROR(file.Write(*bytes));
  // Closing can report a write error that Write did not, so the path is returned only after it
  // succeeds.
  VORN_RETURN_IF_ERROR(file.Close());
  return rel;
}

base::Result<int> Unpack(const base::Context& ctx, const archives::Root& root, const std::string& rel,
                         std::string_view zip) {
  // Extraction gets a handle on the archive's own folder rather than on the worktree.
  VORN_ASSIGN_OR_RETURN(archives::Root dest, root.OpenDir(rel));
  return archives::Extract(ctx, zip, &dest);
}

}  // namespace

SavedImages SaveImages(const std::string& worktree, const std::vector<protocol::Image>& images) {
  SavedImages saved;
  if (images.empty()) return saved;
  auto root = AttachmentsRoot(worktree);
  if (!root) {
    saved.status = base::Fail(root.error());
    return saved;
  }
  for (const protocol::Image& image : images) {
    auto rel = SaveImage(*root, image);
    if (!rel) {
      saved.status = base::Fail(rel.error());
      break;
    }
    saved.paths.push_back(Absolute(worktree, *rel));
  }
  return saved;
}

Attached Attach(const std::string& worktree, const std::vector<protocol::Image>& images) {
  SavedImages saved = SaveImages(worktree, images);
  Attached out{std::move(saved.paths), ""};
  if (!saved.status) out.error = std::string(kImagesFailed) + saved.status.error().Message();
  return out;
}

base::Result<SavedArchive> SaveArchive(const base::Context& ctx, const std::string& worktree, std::string_view zip) {
  // Comes first so that a ZIP refused here leaves no folder behind, not even the attachments
  // folder.
  VORN_RETURN_IF_ERROR(archives::Open(zip));
  VORN_ASSIGN_OR_RETURN(archives::Root root, AttachmentsRoot(worktree));
  std::string rel = fmt::format("{}/{}", kFolder, ids::New("archive"));
  VORN_RETURN_IF_ERROR(root.MkdirAll(rel, 0700));
  auto files = Unpack(ctx, root, rel, zip);
  if (!files) {
    (void)root.RemoveAll(rel);  // the unpacking's error is the one that matters
    return base::Fail(files.error());
  }
  return SavedArchive{Absolute(worktree, rel), *files};
}

base::Result<std::string> PrepareArchives(const base::Context& ctx, const DownloadFunc& download,
                                          const std::string& job_id, const std::string& worktree, std::string prompt) {
  // The ids are collected once, before the loop rewrites the prompt, so text from an inserted note
  // is not searched for links.
  for (const std::string& id : protocol::ArchiveReferences(prompt)) {
    // Tested inside the loop, so a missing function matters only when the prompt links an archive.
    if (!download) return base::Failf("{}", kNoDownloads);
    VORN_ASSIGN_OR_RETURN(std::string zip, download(ctx, job_id, id));
    auto saved = SaveArchive(ctx, worktree, zip);
    if (!saved) return base::Fail(base::Wrap(saved.error(), "could not unpack ZIP attachment"));
    std::string note = fmt::format(
        "extracted to {} ({} files). Read the original files in that directory as needed; the archive's folder "
        "structure is preserved.",
        base::GoQuote(saved->folder), saved->files);
    prompt = protocol::ReplaceArchiveReference(prompt, id, note);
  }
  return prompt;
}

}  // namespace vorn::attachments
