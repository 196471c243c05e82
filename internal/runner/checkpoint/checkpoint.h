// Worktree checkpoints: the commit a job's worktree points at and a git tree
// of every non-ignored working file, taken before each agent turn and put
// back by a rewind.
//
// Taking one uses a scratch index, so neither the worktree's own index nor
// its branch history changes. The list lives in the notes folder's
// checkpoints.json, which the agent can write: every object name read from
// it must be a full hexadecimal name before git sees it, and it reaches git
// only after --end-of-options.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace vorn::checkpoint {

struct Checkpoint {
  int64_t after_seq = 0;  // the job's highest event number when it was taken
  std::string head;       // full commit id of HEAD
  std::string tree;       // tree object of the working files
  bool operator==(const Checkpoint&) const = default;
};
VORN_RECORD(Checkpoint, ALWAYS(after_seq), ALWAYS(head), ALWAYS(tree));

// The list's file in the notes folder.
inline constexpr std::string_view kFile = "checkpoints.json";

// A full object name: 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool IsObjectName(std::string_view name);

// Records HEAD and the working files of the worktree.
base::Result<Checkpoint> Take(const base::Context& ctx, const std::string& worktree, int64_t after_seq);

// Puts the worktree back: branch, index and tracked files to head, untracked
// non-ignored files removed, files missing from the tree deleted, every file
// of the tree written back. Ignored files are left alone. A head or tree that
// is not a full object name is refused before git runs. Errors read
// "checkpoint: <cause>".
base::Status Restore(const base::Context& ctx, const std::string& worktree, const Checkpoint& cp);

// The worktree's list; a missing or blank file (or null) is an empty list.
// The file is read only inside the notes folder: a link is refused, as is a
// notes folder that is one.
base::Result<std::vector<Checkpoint>> Load(const std::string& worktree);
// Replaces the worktree's list, written compactly and crash-safely (0600),
// creating the notes folder (0755) when missing; a link is replaced, never
// written through.
base::Status Save(const std::string& worktree, const std::vector<Checkpoint>& list);

// The first checkpoint whose after_seq is at least seq.
std::optional<Checkpoint> For(const std::vector<Checkpoint>& list, int64_t seq);
// The checkpoints whose after_seq is below seq, in order.
std::vector<Checkpoint> Before(const std::vector<Checkpoint>& list, int64_t seq);

// Runs fn with a fresh index file in the temporary folder, named
// "vorn-index-..." and given as the "GIT_INDEX_FILE=..." entry; the file is
// removed afterwards.
base::Status WithScratchIndex(const std::function<base::Status(const std::vector<std::string>& env)>& fn);

// The files a NUL-separated name list names, exactly as written (blanks are
// part of a name); empty parts are skipped.
std::vector<std::string> SplitNames(std::string_view nul_separated);

}  // namespace vorn::checkpoint
