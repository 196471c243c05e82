// The readers of the three read-only queries ("folders.list",
// "session.diff", "session.file") live in their own files of this package;
// each fills its slot as it is built. While a slot is empty the query
// answers with kReaderMissing.
#pragma once

#include <map>
#include <string>

#include "internal/base/context.h"
#include "internal/protocol/setup.h"

namespace vorn::machinesetup {

inline constexpr std::string_view kReaderMissing = "This vorn cannot answer this yet; update vorn.";

struct QueryReaders {
  // (home, the requested path, project folder -> project name)
  protocol::FolderListing (*list_folders)(const std::string& home, const std::string& path,
                                          const std::map<std::string, std::string>& projects) = nullptr;
  // (context, worktree folder, base)
  protocol::SessionDiff (*read_session_diff)(const base::Context& ctx, const std::string& folder,
                                             const std::string& base) = nullptr;
  // (worktree folder, path inside it)
  protocol::SessionFile (*read_session_file)(const std::string& folder, const std::string& path) = nullptr;
};

const QueryReaders& Readers();

}  // namespace vorn::machinesetup
