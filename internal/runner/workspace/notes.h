// The agent's notes folder ".vorn" in every job folder, kept out of git; the
// project's dependency folders linked into fresh job folders; and the test
// that tells rebuildable ignored files from ones only the owner can judge.
//
// The writers here only ever append to the repository's exclude file
// (info/exclude in the common git folder, so one line covers the checkout
// and all its worktrees); they never rewrite or reorder it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::workspace {

// The notes folder inside a job folder, and the older name merged into it.
inline constexpr std::string_view kNotesDir = ".vorn";
inline constexpr std::string_view kLegacyNotesDir = ".quorvane";

// Adds "/.vorn/" (under a comment line) to checkout's exclude file unless it
// already excludes the notes folder.
base::Status IgnoreNotes(const std::string& checkout);

// Merges the legacy notes folder of folder into ".vorn" and deletes what is
// left of it. Entries ".vorn" lacks are moved in, folders present in both
// are merged, and a file present in both is replaced only by a newer legacy
// file. An entry of ".vorn" is never deleted unless a legacy entry of the
// same kind (a file for a file) replaces it: where one side has a folder and
// the other does not, both stay, the legacy folder is kept, and an error
// names the conflict for the owner to review (recognised with
// ErrLegacyNotesLeft).
base::Status MoveLegacyNotes(const std::string& folder);

// In the chain of MoveLegacyNotes's error when the legacy folder was kept
// because one of its entries could not be merged one for one.
const base::Error& ErrLegacyNotesLeft();

// The checkout's dependency folders (node_modules, .venv up to four levels
// deep) linked into the job folder, as paths relative to the checkout.
struct LinkedDependencies {
  std::vector<std::string> linked;
  base::Status status;  // the first failure; linked holds what was done before it
};

// Links every dependency folder of checkout into job_folder where nothing is
// in the way and its parent folder exists, and excludes the found paths from
// git once.
LinkedDependencies LinkDependencies(const std::string& checkout, const std::string& job_folder);

// Whether an ignored path (relative to a job folder, as git status prints
// it) can be rebuilt: build output, caches, installed packages, logs.
bool Regenerable(std::string_view path);

}  // namespace vorn::workspace
