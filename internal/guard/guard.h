// The destructive-command guard: judges a shell command line an agent is
// about to run by its text alone and names what would make it destroy
// something outside the session's folder.
//
// It is a word-level safety net, not a shell interpreter: it splits the line
// on shell separators, strips quotes and common wrapper programs, and judges
// the first word of each command by a fixed table of rules. It never touches
// the file system, never resolves links and never runs anything, so it is
// cheap enough for every shell call and safe on any input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::guard {

// The reason command must not run, a short lower-case text without a final
// full stop, or "" when it may run. cwd is the session's folder (may be
// empty: relative paths then count as outside), home the user's home folder
// (may be empty: "~" and $HOME paths then count as outside), tmp the
// temporary folder (non-empty; below it, as below /tmp, /private/tmp and
// /var/folders, removal is allowed).
std::string Check(std::string_view command, std::string_view cwd, std::string_view home, std::string_view tmp);

// The commands of a command line, each its words after quote removal and
// with leading assignments and wrapper programs (sudo, env, timeout, ...)
// dropped, in the order they appear. Commands left without words are
// omitted.
std::vector<std::vector<std::string>> Commands(std::string_view command);

// The hook command line that runs this program's guard: the executable path
// in single quotes (a quote inside written as '\'') followed by " guard";
// "" for an empty path, which installs no hook.
std::string HookCommand(std::string_view executable);

}  // namespace vorn::guard
