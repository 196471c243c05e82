// How the guard reads a command line: commands, their words, and the program
// that really runs behind wrappers and assignments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::guard {

// The commands of a line, trimmed, non-empty, in order. Newlines, "&", "|",
// ";", parentheses, braces and backquotes separate commands outside quotes;
// "$(" and backquotes also inside double quotes, so a substitution becomes a
// command of its own. Quotes and backslashes are kept for ShellWords.
std::vector<std::string> SplitCommands(std::string_view line);

// The words of one command: separated by blanks and tabs only; a quoted part
// (single or double) belongs to the current word with its quotes removed; a
// word opened by a quote counts even when empty. Backslashes are plain.
std::vector<std::string> ShellWords(std::string_view command);

// The words from the program that really runs: leading NAME=value
// assignments are dropped, and so are wrapper programs (sudo, env, timeout,
// ...) with the options and numbers that follow them, including the user or
// group after "-u" or "-g".
std::vector<std::string> Unwrap(std::vector<std::string> words);

// The part of a word after its last "/".
std::string_view BaseName(std::string_view word);

}  // namespace vorn::guard
