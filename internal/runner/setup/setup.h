// Small helpers of machine set-up shared by linking and the set-up wizard:
// the machine's proposed name, project names proposed for folders, and the
// parsing of a numbered selection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::setup {

// The name proposed for this machine in the console: the computer name
// trimmed; else the host name trimmed and without a final ".local", unless
// that is empty or looks like an IP address; else "My Mac" on darwin and "My
// computer" elsewhere.
std::string FriendlyName(std::string_view computer_name, std::string_view host_name, std::string_view system);

// A folder proposed as a project.
struct Repo {
  std::string Name;  // safe, and unique among the proposals and the taken names
  std::string Path;  // lexically cleaned
  bool operator==(const Repo&) const = default;
};

// Proposes a project name for each folder: paths are cleaned, exact
// duplicates dropped and the rest sorted; a folder's name is its base name,
// or "<parent>-<base>" when that base name occurs more than once. The name
// is made safe (SafeName) and then unique against taken and the names
// proposed before it, by "-2", "-3", ...: two folders whose names differ
// only in unsafe characters never get one name, and no proposal takes the
// name of a project already allowed. A name that is empty once made safe
// stays empty (allowing it is refused later).
std::vector<Repo> Candidates(const std::vector<std::string>& paths, const std::vector<std::string>& taken = {});

// Every code point (an undecodable byte counting as one) outside ASCII
// letters, digits, "-", "." and "_" becomes one "-"; "-" is then trimmed
// from both ends. May be empty.
std::string SafeName(std::string_view text);

// The zero-based rows an answer chooses out of n: "" or "none" (any case,
// surrounding white space ignored) none, "all" every row, else numbers from
// 1 to n separated by blanks or commas, each row once in the order first
// given. Anything else is the error "<piece quoted> is not one of 1–n".
base::Result<std::vector<size_t>> ParseSelection(std::string_view answer, size_t n);

}  // namespace vorn::setup
