// Claude Code's configuration folders: the default sign-in and any number of
// named extra accounts, each in a folder of its own.
//
// Every operation reads the file system afresh and keeps no state. Missing
// folders and files are no errors: lists come out empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/snapshots.h"

namespace vorn::claude {

// The user's home folder ($HOME); fails when it is not set.
base::Result<std::string> HomeDir();

// The default account's folder: $CLAUDE_CONFIG_DIR when set and not empty,
// else home/.claude.
std::string ConfigDir(std::string_view home);

// An account's folder: ConfigDir for "", else home/.claude-<name> (never
// moved by CLAUDE_CONFIG_DIR).
std::string AccountDir(std::string_view home, std::string_view account);

// The named accounts, in ascending byte order: folders home/.claude-<name>
// with a valid account name that hold a .claude.json.
std::vector<std::string> AccountNames(std::string_view home);

// "CLAUDE_CONFIG_DIR=<folder>" for a named account; nothing for "" or when
// the home folder is unknown.
std::vector<std::string> AccountEnv(std::string_view account);

// The JSON of `claude auth status` as an account: signed in with its e-mail
// when "loggedIn" is true, else signed out (also for text that is not JSON).
protocol::AgentAccount ParseAccountStatus(std::string_view text);

// The default folder's shared entries a new account borrows through links.
extern const std::vector<std::string> kSharedAccountFiles;

struct PreparedAccount {
  // The entries linked, in table order.
  std::vector<std::string> linked;
  base::Status status;
};

// Creates a named account's folder (0700, parents too) and links into it
// each shared entry the default folder has and the new one lacks. A failed
// link ends the call with the names linked so far.
PreparedAccount PrepareAccount(std::string_view home, std::string_view account);

}  // namespace vorn::claude
