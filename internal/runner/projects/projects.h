// Finding git checkouts in the usual places of a user's home folder, so that
// the runner can suggest projects to allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runner/localconfig/config.h"

namespace vorn::projects {

// At most this many checkouts are found.
inline constexpr size_t kMaxFound = 60;

// Git checkouts one and then two levels below the folders dev, code,
// projects, src, Developer, work, repos, git and Documents/GitHub of home,
// in that order, each level in ascending name order (hidden names
// included). A checkout is a folder holding a .git entry, folder or file.
// Unreadable folders are skipped, and so are unfinished clones (neither
// offered nor looked into); at most kMaxFound are returned.
std::vector<std::string> Find(const std::string& home);

// The stem of the folders a clone into dest is made in before it is moved
// into place: beside dest and hidden. Every try makes a folder of its own,
// the stem, "-" and six letters or digits (as mkdtemp fills them), so two
// tries never share one; Find never offers one.
std::string UnfinishedClone(const std::string& dest);

// Whether name, an entry of dest's folder, is a try's folder of a clone into
// dest (or the stem itself, as older runners left it).
bool UnfinishedCloneOf(const std::string& dest, std::string_view name);

// Whether path exists and can be reached.
bool Exists(const std::string& path);

// Whether path, cleaned, is exactly the cleaned folder of an allowlisted
// project.
bool AlreadyAllowed(const std::string& path, const localconfig::Config& config);

// Where suggested repositories are cloned: the folder dev of home.
std::string CloneRoot(const std::string& home);

}  // namespace vorn::projects
