/*
 * Opens the notes folder of a job folder through confined handles and reads, writes or removes
 * single notes there. OpenIn is the one way in: it opens a root on the job folder, makes the notes
 * folder if asked, and opens the returned root from the first one. Read and Remove go through Open
 * and so never create the folder, while Write goes through Make. Each of these calls opens its own
 * handle and keeps nothing for the next.
 */
#include "internal/notesfolder/notesfolder.h"

#include <cerrno>

namespace vorn::notesfolder {
namespace {

// The error of a notes folder that cannot be opened: a link or a non-folder
// named as such, anything else as the system reported it.
base::Error Refused(const base::Error& err) {
  // Both codes become one sentinel that callers can test for; other errors pass unchanged, so
  // Remove can still recognise a missing folder.
  const int code = base::ErrnoOf(err);
  if (code == ELOOP || code == ENOTDIR) return ErrNotAFolder();
  return err;
}

base::Result<archives::Root> OpenIn(const std::string& worktree, bool make, mode_t mode) {
  if (worktree.empty()) return base::Failf("notes folder: no job folder");
  VORN_ASSIGN_OR_RETURN(archives::Root root, archives::Root::Open(worktree));
  if (make) {
    if (auto st = root.MkdirAll(kName, mode); !st) return base::Fail(Refused(st.error()));
  }
  auto notes = root.OpenDir(kName);
  if (!notes) return base::Fail(Refused(notes.error()));
  return std::move(*notes);
}

}  // namespace

const base::Error& ErrNotAFolder() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const base::Error err =
      base::Error::Sentinel(fmt::format("the notes folder {} is a link or not a folder; refusing to use it", kName));
  return err;
}

// The mode of 0 goes unused, since nothing is made.
base::Result<archives::Root> Open(const std::string& worktree) { return OpenIn(worktree, false, 0); }

base::Result<archives::Root> Make(const std::string& worktree, mode_t mode) { return OpenIn(worktree, true, mode); }

base::Result<std::string> Read(const std::string& worktree, std::string_view name, size_t max) {
  VORN_ASSIGN_OR_RETURN(archives::Root notes, Open(worktree));
  return notes.ReadFile(name, max);
}

base::Result<std::string> Read(const std::string& worktree, std::string_view name, size_t max,
                               const std::function<void(std::string_view)>& each_piece) {
  VORN_ASSIGN_OR_RETURN(archives::Root notes, Open(worktree));
  return notes.ReadFile(name, max, each_piece);
}

base::Status Write(const std::string& worktree, std::string_view name, std::string_view bytes, mode_t mode,
                   mode_t folder_mode, bool keep_mode) {
  VORN_ASSIGN_OR_RETURN(archives::Root notes, Make(worktree, folder_mode));
  return notes.WriteFileAtomic(name, bytes, mode, keep_mode);
}

base::Status Remove(const std::string& worktree, std::string_view name) {
  auto notes = Open(worktree);
  // Only a missing folder counts as done; a refused one is still an error.
  if (!notes) return base::IsNotExist(notes.error()) ? base::Ok() : base::Fail(notes.error());
  // The note may also be missing from an existing folder, or vanish after the open.
  if (auto st = notes->Remove(name); !st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

}  // namespace vorn::notesfolder
