// The agent's notes folder ".vorn" in a job folder, reached only through a
// confined handle.
//
// A job folder is a checkout of a repository the runner does not control: it
// may track ".vorn" itself, or any file in it, as a symbolic link to a
// credential, a file in the owner's home or a FIFO. Every read, write, move
// and removal of a note therefore goes through an archives::Root on the
// notes folder: a notes folder that is a link (or not a folder) is refused,
// no link inside it is followed, and no path resolves outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/archives/root.h"
#include "internal/base/error.h"

namespace vorn::notesfolder {

inline constexpr std::string_view kName = ".vorn";

// In the chain of the error for a notes folder that is a link or not a
// folder.
const base::Error& ErrNotAFolder();

// A handle on the notes folder of worktree. A missing folder is an error
// that base::IsNotExist recognises; one that is a link or not a folder is
// refused (ErrNotAFolder). An empty worktree (never the runner's own working
// folder) is refused too.
base::Result<archives::Root> Open(const std::string& worktree);
// The same, making the notes folder with mode (less the umask) when it is
// missing.
base::Result<archives::Root> Make(const std::string& worktree, mode_t mode);

// The content of the regular file name in the notes folder, at most max
// bytes of it.
base::Result<std::string> Read(const std::string& worktree, std::string_view name, size_t max = SIZE_MAX);
// The same, reading the whole file all the same and handing every piece of
// it, kept or not, to each_piece in order (see archives::Root::ReadFile).
base::Result<std::string> Read(const std::string& worktree, std::string_view name, size_t max,
                               const std::function<void(std::string_view)>& each_piece);
// Replaces name in the notes folder crash-safely (see
// archives::Root::WriteFileAtomic, keep_mode included), making the folder
// with folder_mode when it is missing.
base::Status Write(const std::string& worktree, std::string_view name, std::string_view bytes, mode_t mode,
                   mode_t folder_mode, bool keep_mode = false);
// Removes name from the notes folder; a missing file or folder is success.
base::Status Remove(const std::string& worktree, std::string_view name);

}  // namespace vorn::notesfolder
