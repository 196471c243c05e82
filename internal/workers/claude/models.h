// The models offered for Claude Code: the built-in aliases merged with the
// models the program's state file names for the signed-in account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::claude {

// opus, sonnet, haiku.
extern const std::vector<std::string> kBuiltInModels;

// The state file: $CLAUDE_CONFIG_DIR/.claude.json when the variable is set
// and not empty, else home/.claude.json.
std::string StateFile(std::string_view home);

// The models a state file names: each non-empty "value" of
// "additionalModelOptionsCache" once, in order, then the keys of
// "additionalModelCostsCache" not among them, in ascending byte order.
// Nothing for content that is not such JSON.
std::vector<std::string> AccountModels(std::string_view content);

// The aliases an account model does not refine (a name refines an alias when
// it holds "-alias-" or begins with "alias-"), then the account models, an
// alias among them left out when another account model refines it. Each
// name once, at its first place.
std::vector<std::string> MergeModels(const std::vector<std::string>& aliases,
                                     const std::vector<std::string>& account);

}  // namespace vorn::claude
